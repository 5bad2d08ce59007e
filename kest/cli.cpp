#include "kest/cli.hpp"

#include <cstddef>
#include <memory>

#include <CLI/CLI.hpp>

#include "kest/detail/text.hpp"

namespace vornalith::kest {

namespace {

constexpr std::string_view kShortAbout = "Reach your vornalith desktops from scripts and agents";
constexpr std::string_view kLongAbout =
    "Reach your vornalith desktops from scripts and agents.\n\n"
    "`kest <desktop>` opens a session and reads one command per line from stdin, writing one JSON "
    "result per line: screenshot [file], click x y [right] [double], move x y, scroll dy [dx], key "
    "cmd+space, type text, exec command, clipboard, clipboard set text, quality 0-100 [8M] [fps] "
    "[scale], record file.mkv, stop, status, doctor. `kest <desktop> <command\u2026>` runs one. "
    "`doctor` tests what this session may do on the desktop: capture, input and a shell, with what "
    "a person there must do when they fail.";
constexpr std::string_view kRelayHelp = "Connect only through TURN relays";
constexpr std::string_view kLocalHelp =
    "Reach only this computer's own desktop, through its local socket rather than a cloud: the "
    "one running for CONFIG, by default the one `vornalith up` set up. Its id is `local`";

constexpr std::string_view kSubcommands[] = {"pair", "login", "ls",     "repl", "mcp",
                                             "logs", "ssh",   "tunnel", "help"};

// Help and version end the parse; CLI11 has no exception of its own for a version.
struct VersionRequest {};

std::string check_text(const std::string& value) {
  return detail::is_utf8(value) ? std::string() : "invalid UTF-8 was detected";
}

const CLI::Validator kText(check_text, "", "");

struct Raw {
  std::string code, cloud, path, desktop, help_topic;
  std::vector<std::string> words;
};

struct Table {
  std::unique_ptr<CLI::App> app;
  Raw raw;
  CLI::App* help = nullptr;
  CLI::Option* logs_path = nullptr;
  CLI::Option* help_topic = nullptr;
};

// The global options shown in every help page. They are taken out of the words before CLI11 sees
// them (see `take_globals`), so these entries only document them.
void document_globals(CLI::App* app) {
  app->add_flag("--relay")->description(std::string(kRelayHelp));
  app->add_flag("--local")->description(std::string(kLocalHelp))->type_name("[=<CONFIG>]");
}

CLI::App* subcommand(Table& t, std::string_view name, std::string_view about) {
  CLI::App* sub = t.app->add_subcommand(std::string(name), std::string(about));
  sub->set_help_flag("-h,--help", "Print help");
  document_globals(sub);
  return sub;
}

std::unique_ptr<Table> build() {
  auto t = std::make_unique<Table>();
  t->app = std::make_unique<CLI::App>(std::string(kLongAbout), std::string(kProgram));
  CLI::App& app = *t->app;
  app.require_subcommand(1, 1);
  app.set_help_flag("-h,--help", "Print help (see a summary with '-h')");
  app.add_flag_callback(
      "-V,--version", [] { throw VersionRequest{}; }, "Print version");
  document_globals(&app);
  Raw& r = t->raw;

  CLI::App* pair = subcommand(*t, "pair", "Join a cloud with a pairing code");
  pair->add_option("CODE", r.code)->type_name("<CODE>")->required()->check(kText);
  pair->add_option("--cloud", r.cloud)->type_name("<CLOUD>")->required()->check(kText);
  CLI::App* login =
      subcommand(*t, "login", "Join a cloud by signing in with its identity provider");
  login->add_option("--cloud", r.cloud)->type_name("<CLOUD>")->required()->check(kText);
  subcommand(*t, "ls", "List connected desktops");
  subcommand(*t, "repl",
             "Persistent multi-machine JavaScript computer-use REPL (one cell per line)");
  subcommand(*t, "mcp", "Serve the persistent computer-use REPL over MCP stdio");
  CLI::App* logs = subcommand(*t, "logs", "Export retained desktop, helper and agent logs");
  t->logs_path = logs->add_option("PATH", r.path)->type_name("[PATH]");
  CLI::App* ssh = subcommand(*t, "ssh", "Open a shell, or run a command, on a desktop");
  ssh->add_option("DESKTOP", r.desktop)->type_name("<DESKTOP>")->required()->check(kText);
  ssh->add_option("COMMAND", r.words)->type_name("[COMMAND]...")->check(kText);
  CLI::App* tunnel = subcommand(
      *t, "tunnel",
      "Bridge stdin and stdout to a desktop's SSH server, for `ssh -o ProxyCommand=\"kest tunnel "
      "%h\"`");
  tunnel->add_option("DESKTOP", r.desktop)->type_name("<DESKTOP>")->required()->check(kText);

  t->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  t->help_topic = t->help->add_option("COMMAND", r.help_topic)->type_name("[COMMAND]");
  return t;
}

std::string usage_of(const CLI::App* sub) {
  std::string usage = "Usage: kest";
  if (sub == nullptr) return usage + " [OPTIONS] <COMMAND>\n       kest [OPTIONS] <DESKTOP> [COMMAND]...";
  usage += " " + sub->get_name() + " [OPTIONS]";
  for (const CLI::Option* opt : sub->get_options()) {
    if (opt->get_positional()) usage += " " + opt->get_type_name();
  }
  return usage;
}

std::string help_of(CLI::App& app, CLI::App* sub, bool long_form) {
  if (sub != nullptr) return sub->help(std::string(kProgram));
  app.description(std::string(long_form ? kLongAbout : kShortAbout));
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

ParseExit usage_error(const std::string& message, const CLI::App* sub) {
  return ParseExit{kUsageStatus, {},
                   "error: " + message + "\n\n" + usage_of(sub) +
                       "\n\nFor more information, try '--help'.\n"};
}

CLI::App* selected(CLI::App& app) {
  auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

// Takes --relay, --local and --local=CONFIG out of `words` (up to a "--", after which every word
// is a positional one) into `args`. A separate word after --local is never its value.
std::vector<std::string> take_globals(const std::vector<std::string>& words, Args& args) {
  std::vector<std::string> rest;
  bool positional_only = false;
  for (const auto& word : words) {
    if (!positional_only) {
      if (word == "--") positional_only = true;
      if (word == "--relay") {
        args.relay = true;
        continue;
      }
      if (word == "--local") {
        args.local = std::filesystem::path();
        continue;
      }
      if (word.starts_with("--local=")) {
        args.local = std::filesystem::path(word.substr(8));
        continue;
      }
    }
    rest.push_back(word);
  }
  return rest;
}

}  // namespace

std::variant<Args, ParseExit> parse(const std::vector<std::string>& arguments) {
  auto table = build();
  CLI::App& app = *table->app;
  if (arguments.empty()) return ParseExit{kUsageStatus, {}, help_of(app, nullptr, true)};

  // The first word that is not an option picks a subcommand, or starts the desktop form, which
  // keeps that word and everything after it verbatim.
  std::size_t first = arguments.size();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--") break;
    if (!arguments[i].starts_with("-")) {
      first = i;
      break;
    }
  }
  bool external = first < arguments.size();
  if (external) {
    for (std::string_view name : kSubcommands) {
      if (arguments[first] == name) external = false;
    }
  }

  Args args;
  std::vector<std::string> parsed(arguments.begin(),
                                  external ? arguments.begin() + static_cast<std::ptrdiff_t>(first)
                                           : arguments.end());
  parsed = take_globals(parsed, args);
  if (external) app.require_subcommand(0, 1);
  std::vector<std::string> reversed(parsed.rbegin(), parsed.rend());
  try {
    app.parse(reversed);
  } catch (const VersionRequest&) {
    return ParseExit{0, std::string(kProgram) + " " + std::string(kVersion) + "\n", {}};
  } catch (const CLI::CallForHelp&) {
    bool long_form = false;
    for (const auto& a : parsed) {
      if (a == "--help") long_form = true;
    }
    return ParseExit{0, help_of(app, selected(app), long_form), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, help_of(app, nullptr, true), {}};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what(), selected(app));
  }

  if (external) {
    std::vector<std::string> words(arguments.begin() + static_cast<std::ptrdiff_t>(first),
                                   arguments.end());
    for (const auto& w : words) {
      if (!detail::is_utf8(w)) return usage_error("invalid UTF-8 was detected", nullptr);
    }
    args.command = command::External{std::move(words)};
    return args;
  }

  CLI::App* sub = selected(app);
  const Raw& r = table->raw;
  if (sub == table->help) {
    if (table->help_topic->count() == 0) return ParseExit{0, help_of(app, nullptr, true), {}};
    for (CLI::App* candidate : app.get_subcommands({})) {
      if (candidate->get_name() == r.help_topic) {
        return ParseExit{0, candidate->help(std::string(kProgram)), {}};
      }
    }
    return usage_error("unrecognized subcommand '" + r.help_topic + "'", sub);
  }
  const std::string& name = sub->get_name();
  if (name == "pair") {
    args.command = command::Pair{r.code, r.cloud};
  } else if (name == "login") {
    args.command = command::Login{r.cloud};
  } else if (name == "ls") {
    args.command = command::Ls{};
  } else if (name == "repl") {
    args.command = command::Repl{};
  } else if (name == "mcp") {
    args.command = command::Mcp{};
  } else if (name == "logs") {
    command::Logs logs;
    if (table->logs_path->count() > 0) logs.path = std::filesystem::path(r.path);
    args.command = logs;
  } else if (name == "ssh") {
    args.command = command::Ssh{r.desktop, r.words};
  } else {
    args.command = command::Tunnel{r.desktop};
  }
  return args;
}

}  // namespace vornalith::kest
