// Writes the manual pages, the client's manual as HTML and the shell
// completions from the command-line declarations of astrovane and
// astrovane-local:
//   astrovane-docs OUTPUT_DIR
// Fails, and writes nothing further, when the declaration has something the
// extra facts do not cover (a command without a purpose).

#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "cli/command_line.hpp"
#include "command_model.hpp"
#include "completions.hpp"
#include "local/options.hpp"
#include "manual_page.hpp"

namespace {

void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("could not write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: astrovane-docs OUTPUT_DIR\n";
    return 2;
  }
  try {
    using namespace astrovane;
    const std::filesystem::path dir = argv[1];
    gen::CommandModel client;
    visit_declaration([&client](CLI::App& root) { client = gen::read_model(root); });

    local::ServiceOptions service_options;
    local::OptionTexts service_texts;
    CLI::App service_app;
    local::declare_options(service_app, service_options, service_texts);
    const gen::CommandModel service = gen::read_model(service_app);

    write(dir / "man/man1/astrovane.1", gen::client_manual_page(client, kVersion));
    write(dir / "man/man1/astrovane-local.1", gen::service_manual_page(service, kVersion));
    write(dir / "html/astrovane.html", gen::client_manual_html(client, kVersion));
    write(dir / "completions/bash/astrovane", gen::bash_completion(client));
    write(dir / "completions/zsh/_astrovane", gen::zsh_completion(client));
    write(dir / "completions/fish/astrovane.fish", gen::fish_completion(client));
    write(dir / "completions/powershell/astrovane.ps1", gen::powershell_completion(client));
  } catch (const std::exception& error) {
    std::cerr << "astrovane-docs: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
