#pragma once

// The forms a manual is written in. The manual's text is written once,
// through ManualWriter, and each writer turns it into its own form: the
// man(7) macro language for the manual pages, and a standalone HTML page for
// systems without man (the Windows packages). Both therefore always hold the
// same sections, entries and examples.

#include <memory>
#include <string>
#include <vector>

namespace astrovane::gen {

/// A run of text in one style.
struct Span {
  enum class Style { plain, bold, italic };
  Style style = Style::plain;
  std::string text;
};

/// Running text: spans in order, with no markup of their own.
using Inline = std::vector<Span>;

Inline plain(const std::string& text);
Inline bold(const std::string& text);
Inline italic(const std::string& text);
Inline operator+(Inline left, const Inline& right);

class ManualWriter {
 public:
  virtual ~ManualWriter() = default;
  /// The page's title: the program, its version and a one-line summary.
  virtual void header(const std::string& program, const std::string& version,
                      const std::string& summary) = 0;
  virtual void section(const std::string& title) = 0;
  virtual void subsection(const Inline& title) = 0;
  /// Text that continues the current paragraph (the first after a heading).
  virtual void text(const Inline& text) = 0;
  /// Text on a line of its own below the text before it.
  virtual void line(const Inline& text) = 0;
  virtual void paragraph(const Inline& text) = 0;
  /// A term and the paragraph that explains it; consecutive entries form a list.
  virtual void entry(const Inline& term, const Inline& text) = 0;
  /// Lines shown as they are, for examples and documents. `indented` keeps
  /// them with the entry before them.
  virtual void preformatted(const std::string& lines, bool indented = false) = 0;
  /// The whole page.
  virtual std::string finish() = 0;
};

/// Writes man(7) source.
std::unique_ptr<ManualWriter> roff_writer();
/// Writes one HTML5 page with its own style sheet and a table of contents.
std::unique_ptr<ManualWriter> html_writer();

/// `text` made safe as running text in man(7): backslashes and hyphens
/// escaped, and a line that would start with a control character guarded.
std::string roff_escape(const std::string& text);

/// `text` made safe as HTML text (not as an attribute value: quotes stay).
std::string html_escape(const std::string& text);

}  // namespace astrovane::gen
