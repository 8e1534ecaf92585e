/*
 * Turns the calls of one manual into either man(7) source or a standalone HTML page. Running text
 * travels as a list of styled spans, which the helpers at the end build and each writer escapes
 * and marks up as it goes out. The roff writer appends finished lines straight to its buffer. The
 * HTML writer gathers the body and the headings side by side, because the table of contents stands
 * before the body and is complete only at finish(). Callers send the header first, then sections
 * and their content in reading order, and finish() last.
 */
#include "manual_format.hpp"

#include <set>
#include <sstream>

namespace astrovane::gen {
namespace {

// Drops the styles, for places that take no markup: heading ids and the table of contents.
std::string plain_text(const Inline& text) {
  std::string joined;
  for (const Span& span : text) joined += span.text;
  return joined;
}

// ---- man(7) -----------------------------------------------------------------

// Escapes `text` for running text, `line_start` telling whether it begins a
// line; afterwards it tells whether the next text does.
std::string escape_roff(const std::string& text, bool& line_start) {
  // The state is updated after each character, so a text of several lines is guarded at each line.
  // At a line start, ".a-b" becomes "\&.a\-b". An empty text leaves line_start as it was, which
  // lets the guard reach the first character of a later span.
  std::string escaped;
  for (char c : text) {
    // A line that starts with a period or an apostrophe would be read as a request.
    if (line_start && (c == '.' || c == '\'')) escaped += "\\&";
    // A bare backslash would begin a roff escape; \e prints one instead.
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
    line_start = c == '\n';
  }
  return escaped;
}

// Running text with its font changes. The line's state is carried from span
// to span, so that only a span that really starts a line is guarded.
std::string roff_inline(const Inline& text) {
  // It starts as true because callers put the result on a fresh line. After ".SS " that is not so,
  // but a needless \& has no width and prints nothing.
  std::string out;
  bool line_start = true;
  for (const Span& span : text) {
    const std::string escaped = escape_roff(span.text, line_start);
    switch (span.style) {
      case Span::Style::plain: out += escaped; break;
      // Each styled span returns to roman (\fR), so styles follow one another and do not nest.
      case Span::Style::bold: out += "\\fB" + escaped + "\\fR"; break;
      case Span::Style::italic: out += "\\fI" + escaped + "\\fR"; break;
    }
  }
  return out;
}

// Every method ends its output with a newline. That must stay so: roff recognises a request such
// as .PP only at the start of a line, and would print it as text anywhere else.
class RoffWriter final : public ManualWriter {
 public:
  void header(const std::string& program, const std::string& version,
              const std::string& summary) override {
    std::string upper;
    for (char c : program) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    // The date, the third argument of .TH, is left empty, so the page does not change with the day
    // it is generated.
    out_ << ".TH " << upper << " 1 \"\" \"" << program << " " << version << "\" \"User Commands\"\n"
         << ".SH NAME\n"
         << roff_escape(program) << " \\- " << roff_escape(summary) << "\n";
  }
  // The title goes out unescaped, so it has to be plain words without a backslash.
  void section(const std::string& title) override { out_ << ".SH " << title << "\n"; }
  void subsection(const Inline& title) override { out_ << ".SS " << roff_inline(title) << "\n"; }
  void text(const Inline& text) override { out_ << roff_inline(text) << "\n"; }
  void line(const Inline& text) override { out_ << ".br\n" << roff_inline(text) << "\n"; }
  void paragraph(const Inline& text) override { out_ << ".PP\n" << roff_inline(text) << "\n"; }
  // .TP takes the next input line as the tag and what follows as the indented text, so the term
  // must not contain a newline.
  void entry(const Inline& term, const Inline& text) override {
    out_ << ".TP\n" << roff_inline(term) << "\n" << roff_inline(text) << "\n";
  }
  // .nf stops roff from filling lines, and .RS indents the block to sit under the entry before it.
  // The newline is added only when missing, since .fi has to start a line of its own.
  void preformatted(const std::string& lines, bool indented) override {
    out_ << (indented ? ".RS\n" : ".PP\n") << ".nf\n"
         << roff_escape(lines) << (lines.ends_with('\n') ? "" : "\n") << ".fi\n"
         << (indented ? ".RE\n" : "");
  }
  std::string finish() override { return out_.str(); }

 private:
  std::ostringstream out_;
};

// ---- HTML ---------------------------------------------------------------------

std::string html_inline(const Inline& text) {
  std::string out;
  for (const Span& span : text) {
    switch (span.style) {
      case Span::Style::plain: out += html_escape(span.text); break;
      case Span::Style::bold: out += "<b>" + html_escape(span.text) + "</b>"; break;
      case Span::Style::italic: out += "<i>" + html_escape(span.text) + "</i>"; break;
    }
  }
  return out;
}

// Copied into the page unescaped. It must stay free of '<' and '&', or the page would no longer
// parse as XML.
constexpr const char* kStyle =
    "body{font-family:system-ui,'Segoe UI',sans-serif;line-height:1.45;max-width:56rem;"
    "margin:2rem auto;padding:0 1rem;color:#1b1b1b}"
    "h1{font-size:1.6rem}h2{font-size:1.2rem;margin-top:2rem;border-bottom:1px solid #ccc}"
    "h3{font-size:1rem;font-family:Consolas,monospace;font-weight:normal;margin-top:1.4rem}"
    "dt{margin-top:.6rem}dd{margin-left:2rem}"
    "pre{background:#f3f3f3;padding:.6rem;overflow-x:auto;font-family:Consolas,monospace}"
    "nav ul{columns:2;margin:0}nav ul ul{columns:1}";

// The one piece of state between calls is whether a <dl> is open. Whatever cannot stand inside a
// list calls end_list() first.
class HtmlWriter final : public ManualWriter {
 public:
  void header(const std::string& program, const std::string& version,
              const std::string& summary) override {
    title_ = program + "(1)";
    subtitle_ = program + " " + version;
    section("NAME");
    text(plain(program + " - " + summary));
  }
  void section(const std::string& title) override {
    end_list();
    const std::string id = unique_id(title);
    contents_.push_back({title, id, {}});
    body_ << "<h2 id=\"" << id << "\">" << html_escape(title) << "</h2>\n";
  }
  void subsection(const Inline& title) override {
    end_list();
    std::string name = plain_text(title);
    // The usage line "astrovane db import [OPTIONS] <FILE>" is cut to "astrovane db import" for
    // the contents and the id "astrovane-db-import"; the heading itself keeps the full line.
    const std::size_t options = name.find(" [");
    if (options != std::string::npos) name.erase(options);
    const std::string id = unique_id(name);
    // Goes under the latest section. Before the first section there is nothing to hang it on, so
    // it appears in the body alone.
    if (!contents_.empty()) contents_.back().below.push_back({name, id, {}});
    body_ << "<h3 id=\"" << id << "\">" << html_inline(title) << "</h3>\n";
  }
  void text(const Inline& text) override { paragraph(text); }
  void line(const Inline& text) override { paragraph(text); }
  void paragraph(const Inline& text) override {
    end_list();
    body_ << "<p>" << html_inline(text) << "</p>\n";
  }
  // The list stays open afterwards, so that the next entry joins it.
  void entry(const Inline& term, const Inline& text) override {
    if (!in_list_) body_ << "<dl>\n";
    in_list_ = true;
    body_ << "<dt>" << html_inline(term) << "</dt>\n<dd>" << html_inline(text) << "</dd>\n";
  }
  void preformatted(const std::string& lines, bool indented) override {
    std::string shown = lines;
    while (shown.ends_with('\n')) shown.pop_back();
    // A second <dd> keeps the example with its term and leaves the list open for more entries.
    // Without an open list, the block is written like one that is not indented.
    if (indented && in_list_) {
      body_ << "<dd><pre>" << html_escape(shown) << "</pre></dd>\n";
      return;
    }
    end_list();
    body_ << "<pre>" << html_escape(shown) << "</pre>\n";
  }
  std::string finish() override {
    // A page that ends with an entry still has its list open here.
    end_list();
    std::ostringstream page;
    // Well-formed XML as well (void elements closed), so that any XML
    // reader can check it.
    page << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n"
         << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
         << "<title>" << html_escape(title_) << "</title>\n<style>" << kStyle << "</style>\n"
         << "</head>\n<body>\n<h1>" << html_escape(title_) << "</h1>\n<p>" << html_escape(subtitle_)
         << "</p>\n<nav>\n<ul>\n";
    for (const Heading& heading : contents_) {
      page << "<li><a href=\"#" << heading.id << "\">" << html_escape(heading.name) << "</a>";
      if (!heading.below.empty()) {
        page << "\n<ul>\n";
        for (const Heading& sub : heading.below) {
          page << "<li><a href=\"#" << sub.id << "\">" << html_escape(sub.name) << "</a></li>\n";
        }
        page << "</ul>\n";
      }
      page << "</li>\n";
    }
    page << "</ul>\n</nav>\n" << body_.str() << "</body>\n</html>\n";
    return page.str();
  }

 private:
  // The contents are two levels deep: sections, with their subsections in `below`.
  struct Heading {
    std::string name;
    std::string id;
    std::vector<Heading> below;
  };

  void end_list() {
    if (in_list_) body_ << "</dl>\n";
    in_list_ = false;
  }

  // Lowercase letters and digits, other runs as one hyphen; a number is
  // added to a name already taken.
  std::string unique_id(const std::string& name) {
    // The result holds only a-z, 0-9 and hyphens, so it goes into id and href without escaping.
    // "GLOBAL OPTIONS" gives "global-options", and a second "Imports" gives "imports-2".
    std::string id;
    for (char c : name) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        id += c;
      } else if (c >= 'A' && c <= 'Z') {
        id += static_cast<char>(c + 32);
      } else if (!id.empty() && id.back() != '-') {
        id += '-';
      }
    }
    while (id.ends_with('-')) id.pop_back();
    // A name without any ASCII letter or digit leaves nothing to build from.
    if (id.empty()) id = "section";
    std::string unique = id;
    // Numbered names are checked against the set too, so they cannot clash with a heading that
    // already has that id.
    for (int n = 2; ids_.contains(unique); ++n) unique = id + "-" + std::to_string(n);
    ids_.insert(unique);
    return unique;
  }

  std::string title_;
  std::string subtitle_;
  std::vector<Heading> contents_;
  std::set<std::string> ids_;
  std::ostringstream body_;
  bool in_list_ = false;
};

}  // namespace

// Even an empty text yields one span, so the result is never an empty Inline.
Inline plain(const std::string& text) {
  return {{Span::Style::plain, text}};
}

Inline bold(const std::string& text) {
  return {{Span::Style::bold, text}};
}

Inline italic(const std::string& text) {
  return {{Span::Style::italic, text}};
}

// `left` is a copy, so `x + x` does not insert a vector into itself, and `line = line + ...`
// works. Neighbouring spans of the same style are not merged.
Inline operator+(Inline left, const Inline& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// The writer classes are local to this file, so callers see only ManualWriter. Each call returns a
// fresh writer with empty buffers, good for one page.
std::unique_ptr<ManualWriter> roff_writer() {
  return std::make_unique<RoffWriter>();
}

std::unique_ptr<ManualWriter> html_writer() {
  return std::make_unique<HtmlWriter>();
}

std::string roff_escape(const std::string& text) {
  bool line_start = true;
  return escape_roff(text, line_start);
}

// A single pass, so the '&' of an inserted entity is not escaped again: "<ID>" becomes
// "&lt;ID&gt;".
std::string html_escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace astrovane::gen
