// astrovane-local: the automation management API of one workspace, served on
// 127.0.0.1 with real state, for rehearsals, demonstrations and tests.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "api/server.hpp"
#include "api/service.hpp"
#include "load/load_process.hpp"
#include "load/worker.hpp"
#include "options.hpp"
#include "startup.hpp"
#include "state/catalogue.hpp"
#include "state/data_dir.hpp"

using namespace astrovane::local;

namespace {

int refuse_start(const char* message) {
  std::fprintf(stderr, "astrovane-local: %s\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A loader process that the service started for one dump.
  if (const auto status = run_loader_mode(argc, argv)) return *status;

  // The command line; help, version and rejections end here.
  const auto parsed = parse_options(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<ServiceOptions>(parsed);

  // The one accepted token and the requested workspace, from the environment.
  auto identity = read_identity();
  if (!identity) return refuse_start(identity.error());

  // Test-only faults, before anything can sync.
  set_faults(faults_of(options));

  // With --detach, this process waits for the service's line and returns;
  // the service goes on in a child, before any thread exists.
  StartLine start_line;
  if (const auto status = start_line.detach(options.detach)) return *status;

  // Written once the service listens; it goes last, once everything else
  // has stopped, so that a gone pid file means a stopped service.
  PidFile pid_file;

  // Signals are blocked before any thread exists, so only the watch sees them.
  SignalWatch signals;

  // The data directory, locked for this service alone.
  auto dirs = DataDir::open(options.data);
  if (!dirs) return refuse_start(dirs.error());

  // SQLite's temporary files stay inside the data directory too.
  setenv("SQLITE_TMPDIR", (*dirs)->tmp().c_str(), 1);

  // The catalogue and the workspace it belongs to.
  auto catalogue = Catalogue::open((*dirs)->catalogue());
  if (!catalogue) return refuse_start("could not open the catalogue");
  auto workspace = resolve_workspace(*catalogue, identity->workspace);
  if (!workspace) return refuse_start(workspace.error());

  // What a crash left behind that no record refers to.
  if (auto swept = sweep_data_dir(**dirs, *catalogue); !swept) return refuse_start(swept.error());

  // The listener on 127.0.0.1.
  Worker worker(*catalogue, **dirs, work_settings(options));
  Service service{api_settings(options), **dirs, *catalogue, worker, *workspace};
  HttpFront front(service, std::move(identity->authorization));
  const auto port = front.bind(options.port);
  if (!port) return refuse_start(port.error().c_str());

  // The pid file, once there is something to stop.
  if (options.pid_file && !pid_file.write(*options.pid_file)) {
    return refuse_start("could not write the pid file");
  }

  // Background provisioning and verification; stopped before anything it uses
  // goes away.
  worker.start();

  // The one line that scripts read; it holds nothing secret. It says the
  // service listens, so a detached start returns with it.
  start_line.announce(
      "astrovane-local listening endpoint=http://127.0.0.1:" + std::to_string(*port) +
      " workspace=" + workspace->str() + " data=" + (*dirs)->root().string());

  // Serve until SIGINT or SIGTERM, then stop the background work.
  signals.start([&front] { front.stop(); });
  const bool served = front.serve();
  // The watch may still be telling the server to stop (serve() can notice
  // before the wake-up is written): it ends before the server goes.
  signals.stop();
  worker.stop();
  return served ? 0 : 1;
}
