#include "client/cli.hpp"
#include "client/detail/text.hpp"

#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "client-log/detail/utf8.hpp"
#include "proto/json/error.hpp"

namespace vornalith::client {

namespace {

constexpr std::string_view kShortAbout = "Makes this computer reachable from your vornalith cloud";
constexpr std::string_view kLongAbout =
    "Makes this computer reachable from your vornalith cloud.\n\n`vornalith up --cloud <url> "
    "--code <code>` sets it up; run with no command, it is the desktop that service runs.";
constexpr std::string_view kCloudVariable = "VORNALITH_CLOUD";

// Help and version end the parse; CLI11 has no exception of its own for a version.
struct VersionRequest {};

std::string check_text(const std::string& value) {
  return detail::is_utf8(value) ? std::string() : "invalid UTF-8 was detected";
}

std::string check_path(const std::string& value) {
  return value.empty() ? "a value is required but none was supplied" : std::string();
}

std::string check_duration(const std::string& value) {
  if (!detail::is_utf8(value)) return "invalid UTF-8 was detected";
  auto parsed = parse_duration(value);
  if (auto* reason = std::get_if<std::string>(&parsed)) return *reason;
  return {};
}

std::string check_cursor(const std::string& value) {
  if (!detail::is_utf8(value)) return "invalid UTF-8 was detected";
  if (!bridge::read_agent_cursor_argument(value).ok()) {
    return bridge::agent_cursor_argument_error(value);
  }
  return {};
}

const CLI::Validator kText(check_text, "", "");
const CLI::Validator kPath(check_path, "", "");
const CLI::Validator kDuration(check_duration, "", "");
const CLI::Validator kCursor(check_cursor, "", "");

// Everything the table parses into, before it becomes Args.
struct Raw {
  std::string config;
  bool test_source = false;
  bool service = false;
  bool local = false;
  std::string cloud, code, name, wait = std::string(kDefaultWait), prepared, archive, directory,
                                 cursor, logs_path, help_topic;
  bool json = false, restart = false, check = false;
};

struct Table {
  std::unique_ptr<CLI::App> app;
  Raw raw;
  std::vector<CLI::Option*> config_options;
  CLI::App* up = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* cloud = nullptr;
  CLI::Option* code = nullptr;
  CLI::Option* name = nullptr;
  CLI::Option* wait_up = nullptr;
  CLI::Option* wait_permissions = nullptr;
  CLI::Option* prepared = nullptr;
  CLI::Option* archive = nullptr;
  CLI::Option* logs_path = nullptr;
  CLI::Option* help_topic = nullptr;
};

// Every option refuses to be given twice: flags included.
void once(CLI::App* app) {
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::App* subcommand(Table& t, std::string_view name, std::string_view about, bool listed) {
  CLI::App* sub = t.app->add_subcommand(std::string(name), std::string(about));
  once(sub);
  if (!listed) sub->group("");
  sub->set_help_flag("-h,--help", "Print help");
  t.config_options.push_back(
      sub->add_option("--config", t.raw.config, "Config file [default: the user config directory]")
          ->type_name("<CONFIG>")
          ->check(kPath));
  return sub;
}

std::unique_ptr<Table> build(const Environment& environment) {
  auto t = std::make_unique<Table>();
  t->app = std::make_unique<CLI::App>(std::string(kLongAbout), std::string(kProgram));
  CLI::App& app = *t->app;
  once(&app);
  app.require_subcommand(0, 1);
  app.set_help_flag("-h,--help", "Print help (see a summary with '-h')");
  app.add_flag_callback(
      "-V,--version", [] { throw VersionRequest{}; }, "Print version");
  t->config_options.push_back(
      app.add_option("--config", t->raw.config, "Config file [default: the user config directory]")
          ->type_name("<CONFIG>")
          ->check(kPath));
  app.add_flag("--test-source", t->raw.test_source, "Stream a test pattern instead of the screen")
      ->group("");
  app.add_flag("--service", t->raw.service, "Run by the service `up` installs")->group("");
  app.add_flag("--local", t->raw.local,
               "Join no cloud: serve only this user's own programs, which signal through the "
               "local socket, and end when stdin closes. For apps that carry vornalith, such as "
               "Pellucor")
      ->group("");

  Raw& r = t->raw;
  t->up = subcommand(*t, "up",
                     "Join a cloud, run as a service that starts at login, and wait until it "
                     "connects and has OS permissions, handing off what a person must do. Running "
                     "it again changes nothing that works",
                     true);
  std::string cloud_help = "The cloud's URL [default: the one joined before]";
  if (auto value = environment(kCloudVariable)) {
    cloud_help += " [env: VORNALITH_CLOUD=" + *value + "]";
  } else {
    cloud_help += " [env: VORNALITH_CLOUD]";
  }
  t->cloud = t->up->add_option("--cloud", r.cloud, cloud_help)->type_name("<CLOUD>")->check(kText);
  t->code = t->up
                ->add_option("--code", r.code,
                             "A pairing code from Add a desktop, used unless already joined")
                ->type_name("<CODE>")
                ->check(kText);
  t->name = t->up
                ->add_option("--name", r.name,
                             "Name in the cloud, when signing in instead [default: hostname]")
                ->type_name("<NAME>")
                ->check(kText);
  t->wait_up = t->up
                   ->add_option("--wait", r.wait,
                                "How long to wait for a person to grant permissions [default: "
                                "10m]")
                   ->type_name("<WAIT>")
                   ->check(kDuration);
  t->up->add_flag("--json", r.json, "One JSON line per handoff, then the permission report");
  t->up->add_flag("--restart", r.restart, "Reload and restart the service whatever changed")
      ->group("");

  CLI::App* status = subcommand(*t, "status",
                                "Connection and permission state, without capturing or sending "
                                "input",
                                true);
  status->add_flag("--json", r.json);
  CLI::App* doctor = subcommand(*t, "doctor",
                                "Test what viewers get through the running desktop: the cloud, "
                                "capture, input and a shell",
                                true);
  doctor->add_flag("--json", r.json);
  CLI::App* permissions = subcommand(*t, "permissions",
                                     "Hand off the OS permissions a person must grant, and wait "
                                     "until the OS reports them granted",
                                     true);
  t->wait_permissions = permissions->add_option("--wait", r.wait, "[default: 10m]")
                            ->type_name("<WAIT>")
                            ->check(kDuration);
  permissions->add_flag("--json", r.json);
  CLI::App* update = subcommand(*t, "update",
                                "Install the newest release and move the service to it, "
                                "verified; it moves back if the new release does not come up",
                                true);
  update->add_flag("--check", r.check, "Only say whether there is a newer release");
  update->add_flag("--json", r.json);
  t->prepared = update
                    ->add_option("--prepared", r.prepared,
                                 "Move only to this release, already downloaded, as the "
                                 "service does")
                    ->type_name("<PREPARED>")
                    ->check(kText)
                    ->group("");
  CLI::App* install = subcommand(
      *t, "install",
      "Install the release in ARCHIVE, which holds this executable, verified as an update is, "
      "point the PATH at it and print its `vornalith`; without ARCHIVE, point the PATH at this "
      "installed release. For install.sh and install.ps1",
      false);
  t->archive = install->add_option("ARCHIVE", r.archive)->type_name("[ARCHIVE]")->check(kPath);
  CLI::App* verify = subcommand(
      *t, "verify", "Check an unpacked release's signatures as installing it does", false);
  verify->add_option("DIRECTORY", r.directory)->type_name("<DIRECTORY>")->required()->check(kPath);
  subcommand(*t, "encoders", "List the encoders that work on this machine, best first", true);
  CLI::App* cursor =
      subcommand(*t, "agent-cursor",
                 "Choose how agents' pointer looks to whoever sits at this computer", true);
  cursor->add_option("CURSOR", r.cursor, "`retro` or `cartoon`")
      ->type_name("<CURSOR>")
      ->required()
      ->check(kCursor);
  CLI::App* logs = subcommand(*t, "logs", "Export retained desktop, helper and agent logs", true);
  t->logs_path = logs->add_option("PATH", r.logs_path)->type_name("[PATH]")->check(kPath);

  t->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  once(t->help);
  t->help_topic = t->help->add_option("COMMAND", r.help_topic)->type_name("[COMMAND]");
  return t;
}

std::string usage_of(const CLI::App& app, const CLI::App* sub) {
  std::string usage = "Usage: vornalith";
  if (sub == nullptr) {
    usage += " [OPTIONS] [COMMAND]";
  } else {
    usage += " " + sub->get_name() + " [OPTIONS]";
    for (const CLI::Option* opt : sub->get_options()) {
      if (!opt->get_positional()) continue;
      usage += " " + opt->get_type_name();
    }
  }
  (void)app;
  return usage;
}

std::string help_of(CLI::App& app, CLI::App* sub, bool long_form) {
  // With the program's name as the prefix, the usage line reads "vornalith up [OPTIONS]".
  if (sub != nullptr) return sub->help(std::string(kProgram));
  app.description(std::string(long_form ? kLongAbout : kShortAbout));
  // Not app.help(): that shows the selected subcommand's help, which after `help` is its own.
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

ParseExit usage_error(const std::string& message, const CLI::App& app, const CLI::App* sub) {
  ParseExit exit;
  exit.status = kUsageStatus;
  exit.err = "error: " + message + "\n\n" + usage_of(app, sub) +
             "\n\nFor more information, try '--help'.\n";
  return exit;
}

// The subcommand the parse reached, if any.
CLI::App* selected(CLI::App& app) {
  auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::variant<std::uint64_t, std::string> parse_duration(std::string_view text) {
  auto refuse = [text] { return json::quoted(text) + " is not a duration like 90s or 10m"; };
  std::string_view count = text;
  while (!count.empty() && (count.back() == 'h' || count.back() == 'm' || count.back() == 's')) {
    count.remove_suffix(1);
  }
  std::string_view unit = text.substr(count.size());
  if (count.empty() || count == "+" || count == "-") return refuse();
  if (count.front() == '+') count.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return refuse();
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return refuse();
    value = value * 10 + digit;
  }
  std::uint64_t multiplier = 1;
  if (unit.size() > 1) return refuse();
  if (unit == "m") multiplier = 60;
  if (unit == "h") multiplier = 3600;
  if (value > std::numeric_limits<std::uint64_t>::max() / multiplier) return refuse();
  return value * multiplier;
}

std::variant<Args, ParseExit> parse(const std::vector<std::string>& arguments,
                                    const Environment& environment) {
  auto table = build(environment);
  CLI::App& app = *table->app;
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const VersionRequest&) {
    return ParseExit{0, std::string(kProgram) + " " + std::string(kVersion) + "\n", {}};
  } catch (const CLI::CallForHelp&) {
    CLI::App* sub = selected(app);
    bool long_form = false;
    for (const auto& a : arguments) {
      if (a == "--help") long_form = true;
    }
    return ParseExit{0, help_of(app, sub, long_form), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, help_of(app, nullptr, true), {}};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what(), app, selected(app));
  }

  CLI::App* sub = selected(app);
  // CLI11 lets a flag repeat; the table refuses every repetition.
  for (CLI::App* level : {&app, sub}) {
    if (level == nullptr) continue;
    for (const CLI::Option* opt : level->get_options()) {
      if (opt->count() > 1) {
        return usage_error("the argument '" + opt->get_name() + "' cannot be used multiple times",
                           app, sub);
      }
    }
  }
  std::size_t configs = 0;
  for (const CLI::Option* opt : table->config_options)
    configs += opt->count();
  if (configs > 1) return usage_error("--config was given more than once", app, sub);

  if (sub == table->help) {
    if (table->help_topic->count() == 0) return ParseExit{0, help_of(app, nullptr, true), {}};
    CLI::App* topic = nullptr;
    for (CLI::App* candidate : app.get_subcommands({})) {
      if (candidate->get_name() == table->raw.help_topic) topic = candidate;
    }
    if (topic == nullptr) {
      return usage_error("unrecognized subcommand '" + table->raw.help_topic + "'", app, sub);
    }
    return ParseExit{0, topic->help(std::string(kProgram)), {}};
  }

  const Raw& r = table->raw;
  Args args;
  if (configs == 1) args.config = std::filesystem::path(r.config);
  args.test_source = r.test_source;
  args.service = r.service;
  args.local = r.local;
  auto wait = [&r] { return std::get<std::uint64_t>(parse_duration(r.wait)); };
  auto given = [](const CLI::Option* opt, const std::string& value) {
    return opt->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
  };
  if (sub == nullptr) return args;
  const std::string& name = sub->get_name();
  if (name == "up") {
    command::Up up{given(table->cloud, r.cloud),
                   given(table->code, r.code),
                   given(table->name, r.name),
                   wait(),
                   r.json,
                   r.restart};
    if (!up.cloud) up.cloud = environment(kCloudVariable);
    args.command = up;
  } else if (name == "status") {
    args.command = command::Status{r.json};
  } else if (name == "doctor") {
    args.command = command::Doctor{r.json};
  } else if (name == "permissions") {
    args.command = command::Permissions{wait(), r.json};
  } else if (name == "update") {
    args.command = command::Update{r.check, r.json, given(table->prepared, r.prepared)};
  } else if (name == "install") {
    command::Install install;
    if (table->archive->count() > 0) install.archive = std::filesystem::path(r.archive);
    args.command = install;
  } else if (name == "verify") {
    args.command = command::Verify{std::filesystem::path(r.directory)};
  } else if (name == "encoders") {
    args.command = command::Encoders{};
  } else if (name == "agent-cursor") {
    args.command = command::AgentCursor{bridge::read_agent_cursor_argument(r.cursor).value()};
  } else if (name == "logs") {
    command::Logs logs;
    if (table->logs_path->count() > 0) logs.path = std::filesystem::path(r.logs_path);
    args.command = logs;
  }
  return args;
}

}  // namespace vornalith::client
