#!/usr/bin/env bash
# Runs every command example of one document against astrovane-local, in the
# order the document gives them, as a reader would type them one after the
# other in one shell.
#   examples.sh DOCUMENT BUILD_DIR
# DOCUMENT is a Markdown file (its sh and yaml code blocks) or a generated
# manual page (the no-fill blocks of its EXAMPLES section, as man renders
# them). A block is an example when it runs astrovane or astrovane-local;
# build and install commands are not examples of the programs. A yaml block is
# a GitHub Actions job: each step whose script runs astrovane is run with the
# step's environment.
#
# Each example must succeed, or fail exactly as the comment lines right after
# it say: a failure document with "code":"KVD_CLI_..." means status 1 and that
# code, a line "# error: ..." means a rejected command line (status 2).
#
# What names the hosted service or a placeholder is replaced by this run's:
# the endpoint, the workspace id, the token, regions other than local-N (by
# local-1), and ids given to a command as a UUID or a <PLACEHOLDER> (by the id
# of that kind that the examples before it printed last). A missing .sql file
# is made from a small dump. An example that cannot run here is marked in the
# source, on the line before its block:
#   <!-- example-skip: NAME -->
# and reported as skipped by that name.
#
# cmd blocks are examples for Windows: with --cmd, which scripts/test-windows
# gives, they run under wine's cmd with astrovane.exe, and nothing else of
# the document runs (the Linux suite runs it); without it they are reported
# as skipped, as run there.
#   examples.sh --cmd WINE ASTROVANE_EXE DOCUMENT BUILD_DIR
set -u
cmd_wine="" cmd_client=""
if [ "${1-}" = --cmd ]; then
  cmd_wine=$2 cmd_client=$3
  shift 3
fi
doc=$1
build=$(cd "$2" && pwd)
case $doc in
  /*) ;;
  *) doc=$(pwd)/$doc ;;
esac
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# Named as in the source tree (local/README.md), or by file name (astrovane.1).
name=${doc#"$source_dir"/}
[[ $name == /* ]] && name=$(basename "$doc")

work=$(mktemp -d "${TMPDIR:-/tmp}/astrovane-examples.XXXXXX")
services=()
cleanup() {
  local pid
  for pid in "${services[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/run/build" "$work/bin" "$work/ids" "$work/blocks"

# ---- The programs as the examples call them -------------------------------
# The client is a small script on PATH, so that it works in pipelines,
# command substitutions, under env and in a job's steps alike: it allows plain
# HTTP (the service is local) and records the ids each document holds.
cat >"$work/bin/astrovane" <<'CLIENT'
#!/usr/bin/env bash
args=("$@")
case " $* " in *" --allow-local-http "*) ;; *) args=(--allow-local-http "$@") ;; esac
out=$(mktemp "$EX_WORK/out.XXXXXX")
"$EX_CLIENT" "${args[@]}" >"$out"
status=$?
cat "$out"
jq -r '
  (if (.result | type) == "object" then .result else {} end) as $r
  | (if (.error | type) == "object" then .error else {} end) as $e
  | [ (if ($r.database | type) == "object" then ["database", $r.database.id] else empty end),
      (if ($r.operation | type) == "object" then ["operation", $r.operation.id] else empty end),
      (if $r.operation_id then ["database", $r.id], ["operation", $r.operation_id] else empty end),
      (if $r.database_status then ["import", $r.id], ["database", $r.database_id] else empty end),
      (if $r.permission then ["credential", $r.id] else empty end),
      (if $e.operation_id then ["operation", $e.operation_id] else empty end),
      (if $e.import_id then ["import", $e.import_id] else empty end),
      (if $e.credential_id then ["credential", $e.credential_id] else empty end) ][]
  | select(.[1] | type == "string") | "\(.[0]) \(.[1])"' "$out" 2>/dev/null |
  while read -r role id; do printf '%s' "$id" >"$EX_IDS/$role"; done
rm -f "$out"
exit "$status"
CLIENT
chmod +x "$work/bin/astrovane"
ln -s "$build/astrovane-local" "$work/bin/astrovane-local"
ln -s "$work/bin/astrovane" "$work/run/build/astrovane"
ln -s "$build/astrovane-local" "$work/run/build/astrovane-local"
# The demo's dump, for examples that name it.
ln -s "$source_dir/examples" "$work/run/examples"
export EX_WORK=$work EX_CLIENT=$build/astrovane EX_IDS=$work/ids
export PATH="$work/bin:$PATH"

# ---- The service ------------------------------------------------------------
endpoint="" workspace="" token=""
# Starts astrovane-local with `args` in the background, on a free port and
# with short provisioning and verification unless the args set them, and
# makes it the service the examples talk to. Returns non-zero when it does not
# come up.
start_service() {
  local args=() arg skip=0 out
  for arg in "$@"; do
    if ((skip)); then skip=0; continue; fi
    case $arg in
      --port) skip=1 ;;
      --port=*) ;;
      *) args+=("$arg") ;;
    esac
  done
  case " ${args[*]-} " in *" --provision-seconds"*) ;; *) args+=(--provision-seconds 1) ;; esac
  case " ${args[*]-} " in *" --phase-seconds"*) ;; *) args+=(--phase-seconds 0) ;; esac
  out=$(mktemp "$work/service.XXXXXX")
  "$build/astrovane-local" --port 0 "${args[@]}" >"$out" 2>"$out.err" &
  services+=($!)
  local line="" i
  for i in $(seq 100); do
    line=$(head -n 1 "$out")
    [ -n "$line" ] && break
    sleep 0.1
  done
  case $line in
    "astrovane-local listening "*) ;;
    *) cat "$out.err"; return 1 ;;
  esac
  local old=$endpoint
  endpoint=$(sed -E 's/.* endpoint=([^ ]+).*/\1/' <<<"$line")
  workspace=$(sed -E 's/.* workspace=([^ ]+).*/\1/' <<<"$line")
  token=$ASTROVANE_MANAGEMENT_TOKEN
  # A client already pointed at the previous service follows to this one.
  if [[ -z ${ASTROVANE_MANAGEMENT_ORIGIN-} || ${ASTROVANE_MANAGEMENT_ORIGIN-} == "$old" ]]; then
    export ASTROVANE_MANAGEMENT_ORIGIN=$endpoint
  fi
  return 0
}

export ASTROVANE_MANAGEMENT_TOKEN="avm_$(openssl rand -hex 16)_$(openssl rand -base64 48 | tr '+/' '-_' | tr -d '=\n' | cut -c1-43)"
unset ASTROVANE_WORKSPACE_ID ASTROVANE_MANAGEMENT_ORIGIN
start_service || { echo "astrovane-local did not start"; exit 1; }
export ASTROVANE_WORKSPACE_ID=$workspace

# ---- Reading the document -----------------------------------------------------
# Writes each code block to blocks/NNN with a first line "LANGUAGE LINE SKIP".
extract_markdown() {
  awk -v dir="$work/blocks" '
    function flush() { close(file) }
    !inside && /^<!-- example-skip: .* -->$/ { mark = $0; sub(/^<!-- example-skip: /, "", mark); sub(/ -->$/, "", mark); marked = NR; next }
    !inside && /^```/ {
      inside = 1; n++
      lang = substr($0, 4); gsub(/[[:space:]]/, "", lang); if (lang == "") lang = "-"
      file = sprintf("%s/%03d", dir, n)
      print lang, NR + 1, (marked && marked == NR - 1 ? mark : "-") > file
      next
    }
    inside && /^```[[:space:]]*$/ { inside = 0; flush(); next }
    inside { print > file }
  ' "$1"
}

# The no-fill blocks of EXAMPLES, each rendered by man on its own, so that the
# text is what a reader copies from the terminal.
extract_manual_page() {
  local n=0 start region
  while IFS=: read -r start region; do
    n=$((n + 1))
    local page="$work/page.1"
    printf '.TH X 1\n.SH EXAMPLE\n.nf\n%s\n.fi\n' "$(sed -n "${start},${region}p" "$1")" >"$page"
    {
      echo "sh $start -"
      # The lines after the section's heading, up to the page's footer.
      MANWIDTH=1000 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | col -bx |
        awk '/^EXAMPLE$/ { on = 1; next } on && /X\(1\)[[:space:]]*$/ { exit } on' |
        sed -E 's/^ {7}//'
    } >"$work/blocks/$(printf %03d "$n")"
  done < <(awk '/^\.SH / { on = ($0 == ".SH EXAMPLES") }
                on && /^\.nf$/ { start = NR + 1 }
                on && /^\.fi$/ && start { print start ":" NR - 1; start = 0 }' "$1")
}

case $doc in
  *.md) extract_markdown "$doc" ;;
  *) extract_manual_page "$doc" ;;
esac

# ---- Running the examples ---------------------------------------------------
# A command runs one of the programs when either name stands where a command
# word does.
program_call='(^|[;&|(!]|\$\(|then|do|else|env [^;&|]*)[[:space:]]*(build/)?astrovane(-local)?([[:space:]]|\)|$)'
runs_program() {
  grep -qE "$program_call" <<<"$1"
}

# The example's text with the hosted service and placeholders replaced.
substitute() {
  local role
  for role in database operation credential import; do
    local value=""
    [ -f "$work/ids/$role" ] && value=$(cat "$work/ids/$role")
    export "EX_ID_$role=$value"
  done
  EX_ENDPOINT=$endpoint EX_WORKSPACE=$workspace EX_TOKEN=$token perl -0777 -pe '
    my $uuid = qr/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}/;
    my $placeholder = qr/<[A-Za-z_]+>/;
    s{https://dashboard\.astrovane\.dev|http://(?:127\.0\.0\.1|localhost|\[::1\]):\d+}{$ENV{EX_ENDPOINT}}g;
    s{(--region[ =])(?!local-\d\b)[a-z0-9-]+}{${1}local-1}g;
    s{(--workspace[ =]|ASTROVANE_WORKSPACE_ID[=:] ?)(?:$uuid|$placeholder)}{$1$ENV{EX_WORKSPACE}}g;
    s{(ASTROVANE_MANAGEMENT_TOKEN=)(?:"[^"\$]*"|[^\s"\$;]+)}{$1$ENV{EX_TOKEN}}g;
    s{avm_(?:…|\.\.\.)}{$ENV{EX_TOKEN}}g;
    # Ids by what the command takes there: its path and the argument index.
    my %roles = ("db get" => ["database"], "db connection" => ["database"],
      "db wait" => ["operation"], "tokens list" => ["database"],
      "tokens create" => ["database"], "tokens revoke" => ["database", "credential"],
      "imports status" => ["import"], "imports resume" => ["import"],
      "imports activate" => ["import"], "imports cancel" => ["import"]);
    my %valued = map { $_ => 1 } qw(--endpoint --workspace --name --engine --region
      --idempotency-key --page --page-size --search --status --timeout-seconds --permission
      --expires-in-days --confirm-name);
    my @edits;
    my ($in, $arg, $skip, @path) = (0, 0, 0);
    while (/(\\\n|[^\s\\]+(?:\\.[^\s\\]*)*)/g) {
      my ($word, $at) = ($1, $-[1]);
      next if $word eq "\\\n";
      if ($word =~ m{(?:^|\$\(|[=|;&(!])(?:\./)?(?:build/)?astrovane$}) {
        ($in, $arg, $skip, @path) = (1, 0, 0);
        next;
      }
      next unless $in;
      if ($word =~ /^(?:\||;|&&|\|\||>|<<<|2>)/ || $word =~ /^<(?![A-Za-z_]+>)/) { $in = 0; next; }
      my $last = $word =~ s/\)$//;
      if ($skip) { $skip = 0; }
      elsif ($word =~ /^-/) { $skip = 1 if $valued{$word}; }
      elsif (@path < 2 && $word =~ /^(?:workspace|db|tokens|imports|help|list|get|connection|create|wait|import|revoke|status|resume|activate|cancel)$/ && !(@path == 1 && $path[0] eq "workspace")) { push @path, $word; }
      else {
        my $role = ($roles{"@path"} // [])->[$arg++];
        my $value = $role ? $ENV{"EX_ID_$role"} : "";
        push @edits, [$at, length($word), $value] if $value ne "" && $word =~ /^["\x27]?(?:$uuid|$placeholder)["\x27]?$/;
      }
      $in = 0 if $last;
    }
    for my $edit (reverse @edits) { substr($_, $edit->[0], $edit->[1]) = $edit->[2]; }
  '
}

# A small dump for every .sql file an example names that does not exist yet,
# larger than two chunks of 64 KiB so that an upload can be interrupted.
make_dumps() {
  local file
  while IFS= read -r file; do
    make_dump "$file"
  done < <(grep -oE "[^[:space:]\"'=<>|;()]+\.sql\b" <<<"$1" | sort -u)
}
make_dump() { # file
  [ -e "$1" ] && return
  mkdir -p "$(dirname "$1")"
  {
    echo "CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT);"
    echo "BEGIN;"
    seq 1 3000 | sed -E "s/.*/INSERT INTO items (label) VALUES ('item & of the example dump, padded to some length');/"
    echo "COMMIT;"
  } >"$1"
}

passed=0 failed=0 skipped=0
# What the test prints shows no management token, throwaway ones included.
masked() { sed -E 's/avm_[0-9a-f]{32}_[A-Za-z0-9_-]{43}/avm_…/g'; }
report_failure() { # where text status expected
  failed=$((failed + 1))
  printf 'FAIL %s: exit status %s, expected %s\n' "$1" "$3" "$4"
  masked <<<"$2" | sed 's/^/    | /'
  if [ -s "$work/stdout" ]; then echo "    standard output:"; tail -n 15 "$work/stdout" | sed 's/^/      /'; fi
  if [ -s "$work/stderr" ]; then echo "    standard error:"; tail -n 15 "$work/stderr" | sed 's/^/      /'; fi
}

# Runs one command of a shell block in this shell and checks its outcome.
run_command() { # where text expected
  local where=$1 text=$2 expected=$3 status
  text=$(substitute <<<"$text")
  make_dumps "$text"
  local first shown
  shown=$(head -n 1 <<<"$text" | masked)
  read -r first _ <<<"$text"
  if [[ $first == astrovane-local || $first == build/astrovane-local ]] &&
     ! [[ " $text " =~ \ (-h|--help|--version)\  ]]; then
    # A service the example starts runs in the background here; its words
    # are read by the shell, without the "&" and any comment.
    local words=()
    if [[ $text =~ ^(.*[^&])\&[[:space:]]*(#.*)?$ ]]; then text=${BASH_REMATCH[1]}; fi
    eval "words=($text"$'\n'")"
    if start_service "${words[@]:1}" >"$work/stderr" 2>&1; then status=0; else status=1; fi
    : >"$work/stdout"
  else
    eval "$text" >"$work/stdout" 2>"$work/stderr" </dev/null
    status=$?
  fi
  judge "$where" "$text" "$status" "$expected" "$shown"
}

# Counts the outcome of one command against what its comment lines expect.
judge() { # where text status expected shown
  local where=$1 text=$2 status=$3 expected=$4 shown=$5
  local code=${expected#code:} met=0
  case $expected in
    ok) ((status == 0)) && met=1 ;;
    status:2) ((status == 2)) && met=1 ;;
    code:*) ((status == 1)) && grep -qE "\"code\": ?\"$code\"" "$work/stdout" "$work/stderr" && met=1 ;;
  esac
  if ((met)); then
    passed=$((passed + 1))
    printf 'ok   %s: %s\n' "$where" "$shown"
  else
    report_failure "$where" "$text" "$status" "$expected"
  fi
}

# The expectation a comment line after a command sets (# in sh, rem or :: in cmd).
expectation_of() {
  if [[ $1 =~ \"code\":\ ?\"(KVD_CLI_[A-Z_]+)\" ]]; then
    echo "code:${BASH_REMATCH[1]}"
  elif [[ ${1,,} =~ ^[[:space:]]*(#|rem|::)[[:space:]]*error: ]]; then
    echo "status:2"
  fi
}

# Splits a shell block into commands (a command ends where bash could run
# it) and runs each.
run_shell_block() { # file first_line
  local lines=() line number=$2 start=0 text="" pending="" expected=ok
  mapfile -t lines < <(tail -n +2 "$1")
  flush() {
    if [ -n "$pending" ]; then run_command "$name:$start" "$pending" "$expected"; fi
    pending="" expected=ok
  }
  for line in "${lines[@]}"; do
    if [ -z "$text" ]; then
      if [[ $line =~ ^[[:space:]]*(#|$) ]]; then
        local wanted
        wanted=$(expectation_of "$line")
        [ -n "$wanted" ] && expected=$wanted
        number=$((number + 1))
        continue
      fi
      flush
      start=$number
      text=$line
    else
      text+=$'\n'$line
    fi
    number=$((number + 1))
    # Complete unless the shell would read on: a trailing backslash, an open
    # quote, compound command or here-document. A placeholder such as <ID>
    # is a syntax error of a complete command until it is replaced.
    if [[ $text != *\\ ]] && ! bash -n -c "$text" 2>&1 | grep -qE 'unexpected (end of file|EOF)|end-of-file'; then
      pending=$text text=""
    fi
  done
  [ -n "$text" ] && pending=$text
  flush
}

# ---- cmd blocks, under wine ---------------------------------------------------
# A cmd block runs as a reader types it into one cmd window. Each command that
# runs astrovane runs in a batch file of its own after every other command of
# the block before it (set, echo into a file and the like), so that it sees
# what they set, and its status and output are its own. astrovane is found
# through PATH (wine's WINEPATH names astrovane.exe's folder) and gets
# --allow-local-http, as the client script of the sh examples adds it.
cmd_prelude=""
# Files a cmd example reads that do not exist: a .sql file it names (a small
# dump, as for sh examples), and a file given on standard input with <, taken
# for a token file as Windows PowerShell 5.1 writes one ($token | Out-File):
# UTF-16LE after its byte-order mark, ending in CR LF.
make_cmd_files() {
  local file
  while IFS= read -r file; do
    make_dump "${file//\\//}"
  done < <(grep -oE '"[^"]*\.sql"|[^[:space:]"<>|]+\.sql\b' <<<"$1" | tr -d '"')
  while IFS= read -r file; do
    file=${file//\\//}
    [ -e "$file" ] && continue
    { printf '\xff\xfe'; printf '%s\r\n' "$token" | iconv -f UTF-8 -t UTF-16LE; } >"$file"
  done < <(grep -oE '<[[:space:]]*[^[:space:]"<>|&]+' <<<"$1" | sed -E 's/^<[[:space:]]*//')
}

run_cmd_command() { # where text expected
  local where=$1 text=$2 expected=$3 status shown folder
  text=$(substitute <<<"$text" |
    perl -pe 's{(^|[|&(]\s*)astrovane(?=\s|$)(?!\s+--allow-local-http)}{$1astrovane --allow-local-http}g')
  if ! runs_program "$text"; then
    cmd_prelude+=$text$'\n'
    return
  fi
  shown=$(head -n 1 <<<"$text" | masked)
  make_cmd_files "$text"
  printf '@echo off\n%s%s\nexit /b %%errorlevel%%\n' "$cmd_prelude" "$text" | sed 's/$/\r/' >example.cmd
  folder=$(dirname "$cmd_client")
  WINEPATH="Z:${folder//\//\\}" "$cmd_wine" cmd /c example.cmd >"$work/stdout" 2>"$work/stderr" </dev/null
  status=$?
  judge "$where" "$text" "$status" "$expected" "$shown"
}

# Splits a cmd block into commands (a line, with the next one when it ends in
# ^) and runs each; rem and :: lines after a command say what it should do.
run_cmd_block() { # file first_line
  local lines=() line number=$2 start=0 text="" pending="" expected=ok wanted
  cmd_prelude=""
  mapfile -t lines < <(tail -n +2 "$1")
  for line in "${lines[@]}"; do
    if [ -z "$text" ] && [[ ${line,,} =~ ^[[:space:]]*(rem([[:space:]]|$)|::|$) ]]; then
      wanted=$(expectation_of "$line")
      [ -n "$wanted" ] && expected=$wanted
      number=$((number + 1))
      continue
    fi
    if [ -z "$text" ]; then
      [ -n "$pending" ] && run_cmd_command "$name:$start" "$pending" "$expected"
      pending="" expected=ok start=$number
      text=$line
    else
      text+=$'\n'$line
    fi
    number=$((number + 1))
    if [[ $text != *^ ]]; then pending=$text text=""; fi
  done
  [ -n "$text" ] && pending=$text
  [ -n "$pending" ] && run_cmd_command "$name:$start" "$pending" "$expected"
}

# A GitHub Actions job: each step whose script runs astrovane is run with the
# job's and the step's environment, as the runner would, without the token
# in the environment unless the step puts it there. A job must also survive
# being run again, as its readers are told it does: once more after it
# succeeded, and, when it imports, once more after it was cancelled (SIGTERM
# to its whole step) in the middle of an upload; each must end with status 0.
run_id=4242424242 run_attempt=1
run_job_block() { # file first_line
  local steps="$work/steps"
  rm -rf "$steps" && mkdir -p "$steps"
  tail -n +2 "$1" | awk -v dir="$steps" -v first="$2" '
    function indent(s) { match(s, /^ */); return RLENGTH }
    function end_step() { if (step) { close(file) } }
    {
      line = $0; ind = indent(line)
      if (in_run && (line ~ /^[[:space:]]*$/ || ind > run_ind)) { print substr(line, run_ind + 3) > (file ".run"); next }
      in_run = 0
      if (in_env && line ~ /^[[:space:]]*#/) next
      if (in_env && ind > env_ind && line ~ /:/) {
        kv = substr(line, ind + 1); key = kv; sub(/:.*/, "", key); value = kv; sub(/^[^:]*:[[:space:]]*/, "", value)
        print key "=" value > (step ? file ".env" : dir "/job.env"); next
      }
      in_env = 0
      if (line ~ /^[[:space:]]*- / && in_steps) { end_step(); step++; file = sprintf("%s/%03d", dir, step); print first + NR - 1 > (file ".line"); close(file ".line"); sub(/- /, "  ", line); ind = indent(line) }
      if (line ~ /^[[:space:]]*steps:/) in_steps = 1
      if (line ~ /^[[:space:]]*env:[[:space:]]*$/) { in_env = 1; env_ind = ind; next }
      if (line ~ /^[[:space:]]*run:[[:space:]]*\|/) { in_run = 1; run_ind = ind; printf "" > (file ".run"); next }
      if (line ~ /^[[:space:]]*run:[[:space:]]*[^|]/) { value = line; sub(/^[[:space:]]*run:[[:space:]]*/, "", value); print value > (file ".run") }
    }'
  local failed_before=$failed imports=0 run
  run_id=4242424242 run_attempt=1
  run_job "" || return
  ((failed == failed_before)) || return
  run_attempt=2
  run_job ", run again"
  for run in "$steps"/*.run; do grep -qE 'db import|imports resume' "$run" && imports=1; done
  ((imports)) || return

  # The same job under another run, against a service that answers slowly
  # and takes small chunks, so that its upload can be cancelled half-way.
  local ids_before="$work/ids.before" origin_before=${ASTROVANE_MANAGEMENT_ORIGIN-}
  local endpoint_before=$endpoint workspace_before=$workspace
  rm -rf "$ids_before" && cp -a "$work/ids" "$ids_before"
  if ! start_service --chunk-max-bytes 65536 --latency-ms 200 >"$work/stderr" 2>&1; then
    report_failure "$name:$2" "astrovane-local --chunk-max-bytes 65536 --latency-ms 200" 1 0
    return
  fi
  local slow=${services[-1]}
  export ASTROVANE_MANAGEMENT_ORIGIN=$endpoint
  run_id=4242424243 run_attempt=1
  if run_job ", cancelled during the upload" cancel; then
    report_failure "$name:$2" "the job" 0 "a cancel during its upload"
  else
    run_attempt=2
    run_job ", run again after a cancel during the upload" resumed
  fi
  kill -TERM "$slow" 2>/dev/null && wait "$slow" 2>/dev/null
  unset 'services[-1]'
  endpoint=$endpoint_before workspace=$workspace_before
  export ASTROVANE_MANAGEMENT_ORIGIN=$origin_before
  rm -rf "$work/ids" && mv "$ids_before" "$work/ids"
  run_id=4242424242 run_attempt=1
}

# Runs the program steps of the job in $work/steps, in order, as run
# $run_id, attempt $run_attempt; `label` tells the run apart in the report.
# With `how` "cancel", a step that begins an upload is ended with SIGTERM to
# its whole process group as soon as a chunk is acknowledged, and the job
# stops there (status 1; 0 when nothing was cancelled). With "resumed", the
# uploading step must resume its upload from a committed offset past 0.
run_job() { # label [how]
  local label=$1 how=${2-} run
  for run in "$steps"/*.run; do
    local base=${run%.run} script where
    script=$(cat "$run")
    runs_program "$script" || continue
    where="$name:$(cat "$base.line") (step$label)"
    local assignments=() entry key value failed_expression=""
    for entry in "$steps/job.env" "$base.env"; do
      [ -f "$entry" ] || continue
      while IFS= read -r entry_line; do
        key=${entry_line%%=*} value=${entry_line#*=}
        value=$(expression_value "$value") || failed_expression=$value
        assignments+=("$key=$value")
      done <"$entry"
    done
    script=$(substitute <<<"$script")
    if [[ $script == *'${{'* || -n $failed_expression ]]; then
      report_failure "$where" "$script" "-" "no unknown \${{ }} expression (${failed_expression:-in the script})"
      continue
    fi
    make_dumps "$script"
    local status cancelled=0 session=()
    # A step to cancel runs in a process group (and session) of its own,
    # which the cancel ends as a whole.
    [ "$how" = cancel ] && session=(setsid)
    (
      unset ASTROVANE_MANAGEMENT_TOKEN
      export GITHUB_RUN_ID=$run_id GITHUB_RUN_ATTEMPT=$run_attempt GITHUB_OUTPUT="$work/github_output"
      export "${assignments[@]}"
      exec "${session[@]}" bash --noprofile --norc -eo pipefail -c "$script"
    ) >"$work/stdout" 2>"$work/stderr" </dev/null &
    local step=$!
    if [ "$how" = cancel ]; then
      while kill -0 "$step" 2>/dev/null; do
        if grep -qE '^Import [0-9a-f-]+: [1-9][0-9]*/[0-9]+ bytes uploaded' "$work/stderr"; then
          kill -TERM -- "-$step" 2>/dev/null && cancelled=1
          break
        fi
        sleep 0.02
      done
    fi
    wait "$step"
    status=$?
    if ((cancelled)); then
      passed=$((passed + 1))
      printf 'ok   %s: SIGTERM after "%s"\n' "$where" "$(grep -m 1 -E 'bytes uploaded' "$work/stderr")"
      return 1
    fi
    if ((status == 0)) && [ "$how" = resumed ] && grep -qE 'db import|imports resume' <<<"$script" &&
       ! grep -qE 'resuming at [1-9][0-9]*/' "$work/stderr"; then
      report_failure "$where" "$script" 0 "0, resuming from the offset committed before the cancel"
    elif ((status == 0)); then
      passed=$((passed + 1))
      printf 'ok   %s: %s\n' "$where" "$(grep -m 1 -E "$program_call" <<<"$script" | sed -E 's/^[[:space:]]+//')"
    else
      report_failure "$where" "$script" "$status" "0"
    fi
  done
  return 0
}

# The value of a job's environment entry, its ${{ }} expressions replaced.
expression_value() {
  local value=$1
  value=${value//'${{ secrets.ASTROVANE_MANAGEMENT_TOKEN }}'/$token}
  value=${value//'${{ vars.ASTROVANE_WORKSPACE_ID }}'/$workspace}
  value=${value//'${{ vars.ASTROVANE_MANAGEMENT_ORIGIN }}'/$endpoint}
  value=${value//'${{ github.run_id }}'/$run_id}
  value=${value//'${{ github.run_attempt }}'/$run_attempt}
  [[ $value == *'${{'* ]] && { printf '%s' "$1"; return 1; }
  printf '%s' "$value"
}

cd "$work/run" || exit 1
for block in "$work"/blocks/*; do
  [ -e "$block" ] || continue
  read -r lang line mark <"$block"
  body=$(tail -n +2 "$block")
  case $lang in
    sh | bash | shell | console | yaml | yml) runs_program "$body" && [ -z "$cmd_wine" ] || continue ;;
    powershell | ps1 | pwsh) [ -z "$cmd_wine" ] || continue ;;
    cmd | bat | batch) runs_program "$body" || continue ;;
    *) continue ;;
  esac
  if [ "$mark" != "-" ]; then
    skipped=$((skipped + 1))
    printf 'skip %s:%s: %s\n' "$name" "$line" "$mark"
    continue
  fi
  case $lang in
    yaml | yml) run_job_block "$block" "$line" ;;
    powershell | ps1 | pwsh)
      report_failure "$name:$line" "$body" "-" "a mark: a PowerShell block cannot run here" ;;
    cmd | bat | batch)
      if [ -n "$cmd_wine" ]; then
        run_cmd_block "$block" "$line"
      else
        skipped=$((skipped + 1))
        printf 'skip %s:%s: cmd (run under wine by scripts/test-windows)\n' "$name" "$line"
      fi
      ;;
    *) run_shell_block "$block" "$line" ;;
  esac
done

printf '%s: %d examples passed, %d failed; marked blocks skipped: %d\n' "$name" "$passed" "$failed" "$skipped"
if ((passed + failed == 0)); then
  echo "no example found in $doc"
  exit 1
fi
((failed == 0))
