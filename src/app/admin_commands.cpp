/*
 * Runs one folio-admin command line: RunAdmin looks for help, picks the command by its first one
 * or two words and hands it the remaining arguments. A command splits these with ParseOptions,
 * checks them, reads its secret if it takes one, and only then opens the database, so a bad line
 * changes nothing. OpenDatabase installs the handle that the repo calls rely on, which is why it
 * must come before them; Backup works on the file itself and skips it. Errors travel back as a
 * Result, where UsageMark decides between exit status 2 and 1.
 */
#include "app/admin_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "accounts/audit.hpp"
#include "accounts/folded_names.hpp"
#include "accounts/input_rules.hpp"
#include "accounts/mail_address.hpp"
#include "frame/env.hpp"
#include "frame/envelope.hpp"
#include "frame/log.hpp"
#include "frame/result.hpp"
#include "frame/service_error.hpp"
#include "oidc/oidc_config.hpp"
#include "oidc/oidc_discovery.hpp"
#include "oidc/redirect_uri.hpp"
#include "persistence/audit_repo.hpp"
#include "persistence/database.hpp"
#include "persistence/errors.hpp"
#include "persistence/init.hpp"
#include "persistence/migrate.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/sqlite_backup.hpp"
#include "persistence/time_text.hpp"
#include "persistence/user_repo.hpp"
#include "security/password.hpp"

namespace folio::app {
namespace {

namespace model = persistence::model;
namespace repo = persistence::repo;

// The SecretKind tables and the error texts take both names from here. The usage text spells them
// out again, so a rename must change both places.
constexpr char kSecretEnv[] = "FOLIO_CLIENT_SECRET";
constexpr char kPasswordEnv[] = "FOLIO_USER_PASSWORD";
// A client secret or a password is short; a longer input is a wrong file.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;
// A hundred years: longer lifetimes prune nothing either.
constexpr std::int64_t kMaxHours = 24 * 365 * 100;

// Printed verbatim when help is asked for. It repeats facts that live elsewhere in the code, so
// keep it in step with them: the option tables of the commands, the default of 100 audit events,
// the 30 hours of SessionsPrune and the exit status RunAdmin returns.
constexpr char kUsage[] =
    R"(Usage: folio-admin COMMAND [ARGS]

The operator's command beside folio-server. It reads the same settings (.env in the working
directory, then the environment: DB_DRIVER, DB_PATH, DB_HOST, ...), so run it where the server
runs; a SQLite database file must already exist. Changes take effect at the server's next
request.

Identity providers:
  provider add NAME --discovery-url URL --client-id ID [SECRET] [--display-name TEXT]
               [--icon TEXT] [--disabled]
      Adds a provider; its issuer and endpoints are read from the discovery document at URL
      (.../.well-known/openid-configuration). NAME holds letters, digits and - _ . ~ only;
      the display name defaults to NAME.
  provider list
      Lists every provider, the client secret masked, with the redirect address to register.
  provider update NAME [--display-name TEXT] [--icon TEXT] [--client-id ID] [SECRET]
                  [--discovery-url URL] [--rediscover]
      Changes the given fields. A new discovery address, or --rediscover, reads the issuer and
      endpoints again.
  provider enable NAME | provider disable NAME
      Shows or hides a provider in the sign-in list.
  provider remove NAME
      Removes a provider (soft delete; its name stays taken).

  SECRET, the client secret, is one of:
    --client-secret-file PATH   read from a file, or from standard input when PATH is "-"
    --client-secret-env         read from the environment variable FOLIO_CLIENT_SECRET
    --client-secret VALUE       given on the command line (visible to other local users)
  provider add reads FOLIO_CLIENT_SECRET when no SECRET option is given.

Accounts:
  user create NAME --email ADDRESS [PASSWORD] [--nickname TEXT] [--admin]
      Creates an account that signs in with NAME (or ADDRESS) and the password; --admin gives
      it the admin role (it may then write posts, pages and labels). The nickname defaults to
      NAME. Needs the server's PASSWORD_SALT.
  user role NAME admin|user
      Gives an account the admin role, or takes it away.
  user list
      Lists every account: id, user name, role, e-mail address and nickname.

  PASSWORD is one of:
    --password-file PATH        read from a file, or from standard input when PATH is "-"
    --password-env              read from the environment variable FOLIO_USER_PASSWORD
  user create reads FOLIO_USER_PASSWORD when no PASSWORD option is given.

Audit trail:
  audit [--user NAME] [--since DATE] [--limit N]
      Prints the most recent audit events (N, default 100), oldest first: time, account id,
      kind, client address and user agent. DATE is a day (2026-01-31, UTC) or a time
      (2026-01-31T12:00:00+01:00).
  audit prune --older-than DAYS
      Deletes the audit events recorded more than DAYS days ago.

Sessions:
  sessions prune
      Deletes the sessions rows older than REFRESH_TOKEN_DURATION hours (default 30): their
      refresh tokens have expired, so no one is signed out by it.

Backup:
  backup FILE
      Writes a consistent copy of the SQLite database to FILE while the server runs (SQLite's
      online backup), checks the copy (PRAGMA integrity_check) and only then puts it in place
      of FILE. The copy has mode 0600. For PostgreSQL use pg_dump.

Exit status: 0 on success, 1 when the command failed, 2 for a command line that cannot be run.
)";

// Marks a command line that cannot be run (exit status 2); any other error fails the command.
struct UsageMark {};

// The mark sits in the payload, not in the text, and RunAdmin looks for it with Find. Wrapping
// such an error again by its Text() alone would lose the mark and turn exit status 2 into 1.
Error Usage(std::string reason) {
  return Error::WithPayload<UsageMark>(std::move(reason) + " (see folio-admin --help)",
                                       std::make_shared<const UsageMark>());
}
// For a command line that was in order but could not be carried out: no payload, hence
// kAdminFailed. Callers put the command's name in front themselves where the message needs it.
Error Failed(std::string reason) { return Error(std::move(reason)); }

// Stored text as the terminal shows it: control characters cannot move the cursor or recolour.
std::string Printable(std::string_view text) {
  // Works on a copy and replaces byte for byte, so the length stays the same: a tab between two
  // letters becomes one question mark between them.
  std::string out(text);
  for (char& ch : out) {
    // char may be signed. Without the cast a UTF-8 byte such as 0xC3 would compare as negative,
    // fall below 0x20 and be replaced; with it, bytes from 0x80 up pass through and names in other
    // scripts print intact.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) ch = '?';
  }
  return out;
}

// --- command line ---

struct OptionTable {
  // Flags are written with their leading dashes. ParseOptions refuses a flag found in neither set,
  // so a command must list here each option it asks for later.
  std::set<std::string, std::less<>> with_value;
  // A switch takes no value: "--admin=yes" is refused as an unknown option, not read as a yes.
  std::set<std::string, std::less<>> switches;
};

// The command line after splitting. Values and switches are keyed by the flag with its dashes, and
// a flag gets in at most once, because ParseOptions refuses a repeat.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> switches;

  // nullopt means that the option was absent, while an option given with an empty value yields an
  // empty string. Commands rely on the difference: provider update clears the icon for an empty
  // --icon, yet leaves it alone when the option is not given.
  std::optional<std::string> Value(std::string_view flag) const {
    auto it = values.find(flag);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // Answers for both kinds of option, so ParseOptions can spot a repeat and ReadSecret can count
  // its sources without knowing which kind a flag is.
  bool Has(std::string_view flag) const { return values.contains(flag) || switches.contains(flag); }
};

// "--flag VALUE" and "--flag=VALUE" for value options, "--flag" for switches, anything else
// positional; "--" ends the options.
Result<Options> ParseOptions(std::span<const std::string> args, const OptionTable& flags,
                             std::string_view command) {
  Options o;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The test is for two dashes, so a lone "-" is positional. After "--" even "--name" lands
    // here, which is how a name that starts with dashes can be given.
    if (options_done || !arg.starts_with("--")) {
      o.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string flag = arg;
    std::optional<std::string> inline_value;
    // Splits at the first "=" only, so a value may hold more of them: "--display-name=a=b" gives
    // the value "a=b". "--icon=" gives an empty value, which is not the same as a missing one.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      flag = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // Unknown flags are never stored, so this fires for known ones alone. A repeat is an error and
    // neither value wins: "--limit 5 --limit 50" does not run at all.
    if (o.Has(flag)) return Usage(std::string(command) + ": " + flag + " given twice");
    if (flags.with_value.contains(flag)) {
      if (!inline_value) {
        if (i + 1 == args.size()) {
          return Usage(std::string(command) + ": " + flag + " needs a value");
        }
        // The next argument is consumed whatever it looks like, so "--display-name --icon" stores
        // "--icon" as the display name. Advancing the index keeps that argument from being parsed
        // a second time as an option.
        inline_value = args[++i];
      }
      o.values.emplace(flag, std::move(*inline_value));
    } else if (flags.switches.contains(flag) && !inline_value) {
      o.switches.insert(flag);
    } else {
      return Usage(std::string(command) + ": unknown option " + flag);
    }
  }
  return o;
}

// The one NAME argument of a provider or user command.
Result<std::string> OneName(const Options& o, std::string_view command,
                            std::string_view noun = "provider") {
  if (o.positional.empty()) {
    return Usage(std::string(command) + ": missing the " + std::string(noun) + " NAME");
  }
  // Extra words are refused, not ignored. An unquoted name of two words, as in "provider remove My
  // Login", thus fails before it can touch a provider called My.
  if (o.positional.size() > 1) {
    return Usage(std::string(command) + ": unexpected argument " + Printable(o.positional[1]));
  }
  if (o.positional[0].empty()) return Usage(std::string(command) + ": the NAME is empty");
  return o.positional[0];
}

// A new provider's name is the last segment of its callback route and is appended unescaped to
// its redirect address, so it is kept to the characters that need no escaping in either.
Result<void> CheckNewName(std::string_view name) {
  // Explicit ranges keep the test independent of the locale, and the bytes of non-ASCII letters
  // fall outside them. An empty name would pass this loop, but OneName has already turned it away.
  for (char ch : name) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (!plain) {
      return Usage("provider add: the NAME may hold only letters, digits and - _ . ~");
    }
  }
  // Both consist of permitted characters, but as a path segment they stand for the current and the
  // parent level, and a URL parser would resolve them away from the redirect address.
  if (name == "." || name == "..") return Usage("provider add: the NAME cannot be . or ..");
  return Ok();
}

// --- secrets: a provider's client secret, an account's password ---

// Where one kind of secret may come from. A password has no command-line value: it would show in
// the process list and the shell's history.
struct SecretKind {
  std::string_view what;   // "client secret"
  const char* value_flag;  // "--client-secret", or nullptr
  const char* file_flag;   // "--client-secret-file"
  const char* env_flag;    // "--client-secret-env"
  const char* env;         // "FOLIO_CLIENT_SECRET"
};

// The flags named here must also stand in the option tables of ProviderAdd and ProviderUpdate, the
// environment one among the switches and the other two among the options with a value; otherwise
// ParseOptions refuses them before ReadSecret can look.
constexpr SecretKind kClientSecret{"client secret", "--client-secret", "--client-secret-file",
                                   "--client-secret-env", kSecretEnv};
// The null value flag makes ReadSecret skip that source. It has to test the pointer before it
// calls Has, because a string_view must not be built from a null pointer.
constexpr SecretKind kUserPassword{"password", nullptr, "--password-file", "--password-env",
                                   kPasswordEnv};

// Returns the raw text with its line ending, which ReadSecret trims. The source and the kind of
// secret go into the error messages; the text that was read does not.
Result<std::string> ReadAtMost(std::istream& in, std::string_view source, std::string_view what) {
  std::string text;
  std::istreambuf_iterator<char> it(in), end;
  // Stops as soon as one byte more than the limit is held: 65,536 bytes are accepted, while a
  // 65,537th ends the loop and trips the length check below. An endless input therefore takes only
  // a bounded amount of memory.
  for (; it != end && text.size() <= kMaxSecretBytes; ++it) text.push_back(*it);
  if (in.bad())
    return Failed("cannot read the " + std::string(what) + " from " + std::string(source));
  if (text.size() > kMaxSecretBytes) {
    return Failed("the " + std::string(what) + " in " + std::string(source) +
                  " is longer than 64 KiB");
  }
  return text;
}

Result<std::string> ReadSecretSource(const std::string& path, std::istream& stdin_stream,
                                     std::string_view what) {
  // Only the exact text "-" means standard input; a file of that name can be given as "./-". Other
  // files are opened in binary mode, so a "\r\n" arrives unchanged and is left for ReadSecret to
  // strip.
  if (path == "-") return ReadAtMost(stdin_stream, "standard input", what);
  std::ifstream file(path, std::ios::binary);
  if (!file) return Failed("cannot read " + path + ": " + std::strerror(errno));
  return ReadAtMost(file, path, what);
}

// The secret of the one source option given (a file's one line without its line ending); with
// none given, the environment variable when `env_fallback`, else nullopt.
Result<std::optional<std::string>> ReadSecret(const SecretKind& kind, const Options& o,
                                              std::istream& in, bool env_fallback,
                                              std::string_view command) {
  const std::string what(kind.what);
  const bool by_value = kind.value_flag != nullptr && o.Has(kind.value_flag);
  // Each bool counts as 0 or 1, so the sum is the number of source options given, and two of them
  // are refused instead of ranked. A variable that is merely set does not count: with
  // --client-secret-file given, FOLIO_CLIENT_SECRET is ignored.
  const int given = by_value + o.Has(kind.file_flag) + o.Has(kind.env_flag);
  if (given > 1) return Usage(std::string(command) + ": give the " + what + " one way only");
  std::string secret;
  if (by_value) {
    secret = *o.Value(kind.value_flag);
  } else if (auto path = o.Value(kind.file_flag)) {
    auto read = ReadSecretSource(*path, in, kind.what);
    if (!read) return std::move(read).error();
    secret = std::move(*read);
    // Removes one line ending, "\n" before "\r", so "pw\n" and "pw\r\n" both give "pw". A further
    // newline stays and fails the check below, so a file that ends in a blank line is refused as
    // well. Spaces remain part of the secret.
    if (secret.ends_with('\n')) secret.pop_back();
    if (secret.ends_with('\r')) secret.pop_back();
    if (secret.find('\n') != std::string::npos) {
      return Failed(std::string(command) + ": the " + what + " spans more than one line");
    }
  } else if (o.Has(kind.env_flag) || env_fallback) {
    // An empty variable counts as unset. When a flag asked for the environment, that is a failure;
    // when the environment was only the fallback, nullopt goes back, and ProviderAdd and
    // UserCreate turn it into a usage error that lists the ways to give the secret.
    const char* env = std::getenv(kind.env);
    if (env == nullptr || *env == '\0') {
      if (!o.Has(kind.env_flag)) return std::optional<std::string>();
      return Failed(std::string(command) + ": " + kind.env + " is not set");
    }
    secret = env;
  } else {
    return std::optional<std::string>();
  }
  // Catches an empty command-line value and a file that held nothing but a line ending. A caller
  // that receives a string can thus count on at least one character, and absence is told by
  // nullopt alone.
  if (secret.empty()) return Failed(std::string(command) + ": the " + what + " is empty");
  return std::optional<std::string>(std::move(secret));
}

// --- database ---

// The server's database, opened as the server opens it but without the statement log. A SQLite
// file that does not exist is refused rather than created: it means the wrong directory or
// DB_PATH, and a new empty database would hide that.
Result<void> OpenDatabase() {
  const persistence::DBConfig config = persistence::loadDBConfig();
  persistence::MapperSettings settings;
  settings.statement_log_fd = -1;
  if (config.Driver == "sqlite") {
    const std::string path = config.Path.empty() ? persistence::kDefaultSqlitePath : config.Path;
    // With the error_code overload is_regular_file does not throw for a path it cannot examine; it
    // answers false, so such a path, like a directory, is reported as no database.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      return Error("no SQLite database at " + path +
                   " (run folio-admin where the server runs, or set DB_PATH)");
    }
  }
  auto db = persistence::OpenDatabase(config, settings);
  if (!db) return std::move(db).error();
  // The repo calls take no handle, so the database has to be installed before a command uses them.
  // The hook must be in place before a provider is saved, since ProviderUpdate leaves the fetch
  // for a changed address to it. migrate() runs for commands that only list, too.
  persistence::SetDB(std::move(*db));
  oidc::InstallOidcConfigHook();
  return persistence::migrate();
}

// Tells a missing provider from a failing store, so a mistyped name does not read like a database
// fault. Both are Failed, not Usage: the command line itself was in order, and the exit status is
// 1.
Result<model::OidcConfig> FindProvider(const std::string& name, std::string_view command) {
  auto config = repo::User.GetOidcConfigByName(name);
  if (config) return std::move(*config);
  if (config.error().Is(persistence::RecordNotFound())) {
    return Failed(std::string(command) + ": no provider named " + Printable(name));
  }
  return Failed(std::string(command) + ": " + config.error().Text());
}

// --- commands ---

using Command = Result<void> (*)(std::span<const std::string> args, std::istream& in,
                                 std::ostream& out);

// Shared by the commands that take no options: with both sets empty, ParseOptions refuses anything
// that starts with two dashes, except the bare "--" and what follows it.
const OptionTable kNoOptions{};

// Goes from the arguments to the secret, the database, the discovery request and last the insert.
// A failure before the insert leaves no provider row behind, and a row that is inserted already
// carries what its discovery document supplied.
Result<void> ProviderAdd(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kCommand = "provider add";
  const OptionTable flags{{"--discovery-url", "--client-id", "--display-name", "--icon",
                           "--client-secret", "--client-secret-file"},
                          {"--disabled", "--client-secret-env"}};
  auto parsed = ParseOptions(args, flags, kCommand);
  if (!parsed) return std::move(parsed).error();
  const Options& o = *parsed;
  auto name = OneName(o, kCommand);
  if (!name) return std::move(name).error();
  if (auto checked = CheckNewName(*name); !checked) return checked;
  auto discovery_url = o.Value("--discovery-url");
  if (!discovery_url || discovery_url->empty()) {
    return Usage(std::string(kCommand) + ": --discovery-url is required");
  }
  auto client_id = o.Value("--client-id");
  if (!client_id || client_id->empty()) {
    return Usage(std::string(kCommand) + ": --client-id is required");
  }
  auto secret = ReadSecret(kClientSecret, o, in, true, kCommand);
  if (!secret) return std::move(secret).error();
  // There are two layers: a failed Result means that a source could not be read, an empty optional
  // that none was given. Only after both tests may the string be taken out with a double
  // dereference.
  if (!*secret) {
    return Usage(std::string(kCommand) + ": the client secret is required (--client-secret-file, " +
                 "--client-secret-env, " + kSecretEnv + " or --client-secret)");
  }
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());

  model::OidcConfig config;
  config.Name = *name;
  config.ClientID = *client_id;
  config.ClientSecret = std::move(**secret);
  // value_or stands in for an absent option only. An empty --display-name is stored as empty and
  // does not fall back to the provider's name.
  config.DisplayName = o.Value("--display-name").value_or(config.Name);
  config.Icon = o.Value("--icon").value_or("");
  config.OidcDiscoveryUrl = *discovery_url;
  config.Enabled = !o.Has("--disabled");
  // An insert never runs discovery by itself, so it is fetched here first.
  auto doc = oidc::updateOidcConfigFromUrl(config.OidcDiscoveryUrl);
  if (!doc) return Failed(std::string(kCommand) + ": " + doc.error().Text());
  // Copies the discovered values into the row about to be inserted, so it has to come before
  // CreateOidcConfig.
  oidc::ApplyDiscovery(*doc, config);
  if (auto created = repo::User.CreateOidcConfig(config); !created) {
    if (persistence::IsUniqueViolation(created.error())) {
      return Failed(std::string(kCommand) + ": the name " + Printable(config.Name) +
                    " is taken (a removed provider keeps its name)");
    }
    return Failed(std::string(kCommand) + ": " + created.error().Text());
  }
  out << "added provider " << Printable(config.Name) << (config.Enabled ? "" : " (disabled)")
      << ", issuer " << Printable(config.Issuer) << "\n"
      << "register this redirect address at the provider: "
      << Printable(oidc::RedirectUriFor(config.Name)) << "\n";
  return Ok();
}

Result<void> ProviderList(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kCommand = "provider list";
  auto parsed = ParseOptions(args, kNoOptions, kCommand);
  if (!parsed) return std::move(parsed).error();
  if (const Options& o = *parsed; !o.positional.empty()) {
    return Usage(std::string(kCommand) + ": unexpected argument " + Printable(o.positional[0]));
  }
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());
  auto configs = repo::User.ListOidcConfigs(false);
  if (!configs) return Failed(std::string(kCommand) + ": " + configs.error().Text());
  if (configs->empty()) out << "no providers\n";
  bool first = true;
  for (const model::OidcConfig& c : *configs) {
    if (!first) out << "\n";
    first = false;
    // The secret's row shows eight asterisks whatever its length, so the list tells that one is
    // stored but not how long it is. The redirect row is computed from the name, as in
    // ProviderAdd.
    const std::pair<const char*, std::string> rows[] = {
        {"display name", c.DisplayName},
        {"icon", c.Icon},
        {"client id", c.ClientID},
        {"client secret", c.ClientSecret.empty() ? "(none)" : "********"},
        {"discovery url", c.OidcDiscoveryUrl},
        {"issuer", c.Issuer},
        {"authorization", c.AuthorizationEndpoint},
        {"token", c.TokenEndpoint},
        {"user info", c.UserInfoEndpoint},
        {"key set", c.JwksUri},
        {"redirect", oidc::RedirectUriFor(c.Name)},
    };
    out << Printable(c.Name) << (c.Enabled ? "  enabled" : "  disabled") << "\n";
    for (const auto& [label, value] : rows) {
      // Pads each label to 15 columns: "token" gets 10 blanks, "authorization" gets 2. A label
      // longer than 15 would make the unsigned subtraction wrap to a huge count and the string
      // constructor throw, so raise the number before adding one.
      out << "  " << label << std::string(15 - std::strlen(label), ' ') << Printable(value) << "\n";
    }
  }
  return Ok();
}

Result<void> ProviderUpdate(std::span<const std::string> args, std::istream& in,
                            std::ostream& out) {
  constexpr std::string_view kCommand = "provider update";
  const OptionTable flags{{"--discovery-url", "--client-id", "--display-name", "--icon",
                           "--client-secret", "--client-secret-file"},
                          {"--rediscover", "--client-secret-env"}};
  auto parsed = ParseOptions(args, flags, kCommand);
  if (!parsed) return std::move(parsed).error();
  const Options& o = *parsed;
  auto name = OneName(o, kCommand);
  if (!name) return std::move(name).error();
  // The address and the client id may be changed but not emptied. An empty --display-name or
  // --icon is let through and clears its field.
  if (auto url = o.Value("--discovery-url"); url && url->empty()) {
    return Usage(std::string(kCommand) + ": the discovery address is empty");
  }
  if (auto id = o.Value("--client-id"); id && id->empty()) {
    return Usage(std::string(kCommand) + ": the client id is empty");
  }
  // Without the fallback, a FOLIO_CLIENT_SECRET left in the environment is not picked up;
  // otherwise a plain change of the icon would also replace the stored secret. With no source
  // option given, the secret stays as it is.
  auto secret = ReadSecret(kClientSecret, o, in, false, kCommand);
  if (!secret) return std::move(secret).error();

  // Collects the fields to write, keyed by the member names of model::OidcConfig. An absent option
  // adds no entry, which is how its field is left alone.
  persistence::FieldValues values;
  const std::pair<const char*, const char*> text_fields[] = {
      {"--display-name", "DisplayName"},
      {"--icon", "Icon"},
      {"--client-id", "ClientID"},
      {"--discovery-url", "OidcDiscoveryUrl"},
  };
  for (const auto& [flag, member] : text_fields) {
    if (auto v = o.Value(flag)) values.emplace(member, *v);
  }
  if (auto& s = *secret) values.emplace("ClientSecret", *s);
  // --rediscover alone is a valid request although the map is still empty here: its fields are
  // added further down, once the stored address is known.
  if (values.empty() && !o.Has("--rediscover")) {
    return Usage(std::string(kCommand) + ": nothing to change");
  }
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());
  auto found = FindProvider(*name, kCommand);
  if (!found) return std::move(found).error();
  model::OidcConfig& config = *found;

  // The save hook fetches discovery when the address changes; --rediscover asks for it when
  // the address stays.
  const std::string url = o.Value("--discovery-url").value_or(config.OidcDiscoveryUrl);
  // For a new address nothing is fetched here, even with --rediscover, or discovery would run
  // twice. For the stored address with --rediscover the fetch happens here, since the hook sees no
  // change. Repeating the stored address without --rediscover fetches nothing.
  if (o.Has("--rediscover") && url == config.OidcDiscoveryUrl) {
    auto doc = oidc::updateOidcConfigFromUrl(url);
    if (!doc) return Failed(std::string(kCommand) + ": " + doc.error().Text());
    // Each table entry pairs a member name of the model with a pointer to the matching member of
    // the document, so a field added to that table is refreshed here without a change to this
    // loop.
    for (const oidc::DiscoveredField& f : oidc::kDiscoveredFields) {
      values.insert_or_assign(f.member, (*doc).*f.from);
    }
  }
  if (auto updated = repo::User.UpdateOidcConfigFields(config, values); !updated) {
    return Failed(std::string(kCommand) + ": " + updated.error().Text());
  }
  out << "updated provider " << Printable(config.Name) << ", issuer " << Printable(config.Issuer)
      << "\n";
  return Ok();
}

// Serves both commands, which differ only in the value written and the words printed. The present
// state is not looked at first. The discovery address is not among the written fields, so the save
// hook has no change to react to.
Result<void> SetEnabled(std::span<const std::string> args, std::ostream& out, bool enabled) {
  const std::string command = enabled ? "provider enable" : "provider disable";
  auto parsed = ParseOptions(args, kNoOptions, command);
  if (!parsed) return std::move(parsed).error();
  auto name = OneName(*parsed, command);
  if (!name) return std::move(name).error();
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());
  auto found = FindProvider(*name, command);
  if (!found) return std::move(found).error();
  model::OidcConfig& config = *found;
  if (auto updated = repo::User.UpdateOidcConfigFields(config, {{"Enabled", enabled}}); !updated) {
    return Failed(command + ": " + updated.error().Text());
  }
  out << (enabled ? "enabled" : "disabled") << " provider " << Printable(config.Name) << "\n";
  return Ok();
}

Result<void> ProviderEnable(std::span<const std::string> args, std::istream&, std::ostream& out) {
  return SetEnabled(args, out, true);
}

Result<void> ProviderDisable(std::span<const std::string> args, std::istream&, std::ostream& out) {
  return SetEnabled(args, out, false);
}

Result<void> ProviderRemove(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kCommand = "provider remove";
  auto parsed = ParseOptions(args, kNoOptions, kCommand);
  if (!parsed) return std::move(parsed).error();
  auto name = OneName(*parsed, kCommand);
  if (!name) return std::move(name).error();
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());
  const std::string& n = *name;
  // Needs no lookup beforehand, unlike the update: the delete itself reports a name that does not
  // exist, and that case gets the same wording as in FindProvider.
  if (auto removed = repo::User.SoftDeleteOidcConfig(n); !removed) {
    if (removed.error().Is(persistence::RecordNotFound())) {
      return Failed(std::string(kCommand) + ": no provider named " + Printable(n));
    }
    return Failed(std::string(kCommand) + ": " + removed.error().Text());
  }
  out << "removed provider " << Printable(n) << "\n";
  return Ok();
}

Result<void> SessionsPrune(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kCommand = "sessions prune";
  auto parsed = ParseOptions(args, kNoOptions, kCommand);
  if (!parsed) return std::move(parsed).error();
  if (const Options& o = *parsed; !o.positional.empty()) {
    return Usage(std::string(kCommand) + ": unexpected argument " + Printable(o.positional[0]));
  }
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());
  // A refresh token is signed just before its row is written, so it expires before the row
  // turns this old.
  // Clamped so that the subtraction below cannot overflow; a lifetime of 0 or less means that
  // every refresh token expired at once.
  const std::chrono::hours lifetime(
      std::clamp<std::int64_t>(frame::Env.GetAsInt("REFRESH_TOKEN_DURATION", 30), 0, kMaxHours));
  // With the default of 30 hours, a row 31 hours old goes and one 29 hours old stays. The upper
  // clamp, 876,000 hours, is about 3.15e18 nanoseconds and fits a signed 64-bit count. The setting
  // must be the server's own: a smaller one here would delete sessions whose refresh tokens are
  // still valid.
  const auto older_than = std::chrono::system_clock::now() - lifetime;
  auto pruned = repo::Session.PruneSessions(older_than);
  if (!pruned) return Failed(std::string(kCommand) + ": " + pruned.error().Text());
  out << "pruned " << *pruned << (*pruned == 1 ? " session" : " sessions") << " older than "
      << lifetime.count() << " hours\n";
  return Ok();
}

// --- accounts ---

// The rules of the HTTP routes apply here too; an error names the rule broken.
Result<std::string> CheckNewUsername(std::string_view name) {
  // On success this hands back the normalized name, and UserCreate stores that, not the name as
  // typed.
  auto normal = accounts::NormalizeUsername(name);
  if (normal) return normal;
  const auto data = normal.error().Find<frame::ErrorData>();
  // The broken rule arrives as JSON in the error's payload, under the key "rule". Each part of the
  // condition guards the next, as the payload may be absent, may not be an object or may lack the
  // key; the text then falls back to "invalid".
  const std::string broken =
      data && data->data.is_object() && data->data.as_object().contains("rule")
          ? std::string(data->data.as_object().at("rule").as_string())
          : std::string("invalid");
  // Sign-in takes a user name or an e-mail address in one field, so a name holding "@" could
  // stand for another account's address.
  if (broken == "no_at_sign" || broken == "no_control_characters") {
    return Usage("user create: the NAME may not hold control characters or @");
  }
  return Usage("user create: the NAME breaks the rule " + broken +
               " (1 to 64 characters, no @, no control characters)");
}

Result<void> CheckEmail(std::string_view email) {
  auto parsed = accounts::ParseAddress(email);
  // Comparing the parsed address with the input refuses whatever the parser accepts beyond a bare
  // address, such as angle brackets around it, because the address it extracts then differs from
  // the text given. A display name is caught by the test before it.
  if (!parsed || !parsed->name.empty() || parsed->address != email) {
    return Usage("user create: --email takes one bare address (name@example.org)");
  }
  return Ok();
}

// Splits its errors as FindProvider does: an unknown name gets its own message, any other failure
// passes on the store's text. UserRole and AuditList need only the ID of the row it returns.
Result<model::User> FindUser(const std::string& name, std::string_view command) {
  auto user = repo::User.GetUserByUsername(name);
  if (user) return std::move(*user);
  if (user.error().Is(persistence::RecordNotFound())) {
    return Failed(std::string(command) + ": no user named " + Printable(name));
  }
  return Failed(std::string(command) + ": " + user.error().Text());
}

// Settles everything that needs no database first: name, address, password and salt. Then it looks
// for clashes, hashes the password, inserts the account and saves its folded names, in that order.
Result<void> UserCreate(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kCommand = "user create";
  const OptionTable flags{{"--email", "--nickname", "--password-file"},
                          {"--admin", "--password-env"}};
  auto parsed = ParseOptions(args, flags, kCommand);
  if (!parsed) return std::move(parsed).error();
  const Options& o = *parsed;
  auto name = OneName(o, kCommand, "user");
  if (!name) return std::move(name).error();
  auto username = CheckNewUsername(*name);
  if (!username) return std::move(username).error();
  auto email = o.Value("--email");
  if (!email || email->empty()) return Usage(std::string(kCommand) + ": --email is required");
  if (auto checked = CheckEmail(*email); !checked) return checked;
  auto password = ReadSecret(kUserPassword, o, in, true, kCommand);
  if (!password) return std::move(password).error();
  if (!*password) {
    return Usage(std::string(kCommand) + ": the password is required (--password-file PATH, " +
                 "--password-file - for standard input, --password-env or " + kPasswordEnv + ")");
  }
  // The two limits use different units: the message gives the minimum in characters and the
  // maximum in bytes, so a password in a non-Latin script reaches the upper limit with fewer
  // characters. The minimum shown is read from the same PASSWORD_MIN_LENGTH setting or its
  // default.
  if (auto fits = accounts::CheckNewPassword(**password); !fits) {
    return Usage(std::string(kCommand) + ": the password must be " +
                 std::to_string(frame::Env.GetAsInt("PASSWORD_MIN_LENGTH",
                                                    accounts::kDefaultPasswordMinLength)) +
                 " characters to " + std::to_string(accounts::kPasswordMaxBytes) + " bytes long");
  }
  // Without the salt the server cannot check any password, so the account could never sign in.
  const std::string salt = frame::Env.Get("PASSWORD_SALT");
  if (salt.empty()) {
    return Failed(std::string(kCommand) + ": PASSWORD_SALT is not set (use the server's settings)");
  }
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());

  // Accounts from an earlier version get their folded names first, so that the checks see them.
  if (auto folded = accounts::BackfillFoldedNames(); !folded) {
    return Failed(std::string(kCommand) + ": " + folded.error().Text());
  }
  model::User user;
  user.Username = *username;
  user.Email = *email;
  // The folded forms are used for the clash checks only; the row keeps the normalized name and the
  // address as given. Two spellings that fold to the same text therefore count as taken.
  const accounts::FoldedNames folded = accounts::FoldNames(user);
  auto name_taken = repo::User.CheckUsernameFoldTaken(folded.Username);
  if (!name_taken) return Failed(std::string(kCommand) + ": " + name_taken.error().Text());
  auto email_taken = repo::User.CheckEmailFoldTaken(folded.Email);
  if (!email_taken) return Failed(std::string(kCommand) + ": " + email_taken.error().Text());
  // Both lookups have run by now. When both the name and the address are taken, the message names
  // the user name only.
  if (*name_taken || *email_taken) {
    return Failed(std::string(kCommand) + ": the " + (*name_taken ? "user name " : "address ") +
                  Printable(*name_taken ? user.Username : *email) + " is taken");
  }
  // The row receives the hash, not the password. PASSWORD_SALT must have the same value as in the
  // server's settings, or the right password would not match at sign-in.
  auto hash = security::Password.HashPassword(**password, salt);
  if (!hash) return Failed(std::string(kCommand) + ": " + hash.error().Text());

  user.Nickname = o.Value("--nickname").value_or(user.Username);
  user.Role = o.Has("--admin") ? "admin" : "user";
  user.Password = std::move(*hash);
  if (auto created = repo::User.CreateUser(user); !created) {
    // A removed account keeps its name and address, and the checks above see live rows only.
    if (persistence::IsUniqueViolation(created.error())) {
      return Failed(std::string(kCommand) + ": the user name or address is taken (a removed " +
                    "account keeps both)");
    }
    return Failed(std::string(kCommand) + ": " + created.error().Text());
  }
  // A second step after the insert. By now the account row exists, so a failure here gives exit
  // status 1 although the account itself has been stored.
  if (auto saved = accounts::SaveFoldedNames(user); !saved) {
    return Failed(std::string(kCommand) + ": " + saved.error().Text());
  }
  out << "created user " << Printable(user.Username) << " (id " << user.ID << ", role " << user.Role
      << ")\n";
  return Ok();
}

Result<void> UserRole(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kCommand = "user role";
  auto parsed = ParseOptions(args, kNoOptions, kCommand);
  if (!parsed) return std::move(parsed).error();
  const Options& o = *parsed;
  // Takes two words in a fixed order, name before role, so it counts them itself; OneName would
  // refuse the second.
  if (o.positional.size() != 2) {
    return Usage(std::string(kCommand) + ": give the user NAME and the role (admin or user)");
  }
  const std::string& name = o.positional[0];
  const std::string& role = o.positional[1];
  // The comparison is exact, so "Admin" is refused. Only the two spellings that UserCreate also
  // writes can reach the column from here.
  if (role != "admin" && role != "user") {
    return Usage(std::string(kCommand) + ": the role is admin or user, not " + Printable(role));
  }
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());
  auto found = FindUser(name, kCommand);
  if (!found) return std::move(found).error();
  // Only the role is written, so a profile change made meanwhile stays.
  model::User change;
  change.ID = found->ID;
  change.Role = role;
  if (auto updated = repo::User.UpdateUser(change); !updated) {
    return Failed(std::string(kCommand) + ": " + updated.error().Text());
  }
  // Written only once the update has succeeded, under the id of the account whose role changed. A
  // local command has no client address, and "folio-admin" in the user agent column tells such an
  // event from one made through the server.
  accounts::RecordAudit(accounts::audit_kind::kRoleChange, found->ID, "", "folio-admin");
  out << "user " << Printable(name) << " now has the role " << role << "\n";
  return Ok();
}

Result<void> UserList(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kCommand = "user list";
  auto parsed = ParseOptions(args, kNoOptions, kCommand);
  if (!parsed) return std::move(parsed).error();
  if (const Options& o = *parsed; !o.positional.empty()) {
    return Usage(std::string(kCommand) + ": unexpected argument " + Printable(o.positional[0]));
  }
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());
  auto users = repo::User.ListUsers();
  if (!users) return Failed(std::string(kCommand) + ": " + users.error().Text());
  if (users->empty()) {
    out << "no users\n";
    return Ok();
  }
  // Tab-separated, one account a line, for the eye and for cut(1).
  out << "id\tusername\trole\temail\tnickname\n";
  // Printable also replaces tabs and newlines inside the stored texts, so each account keeps to
  // one line of five columns even when a nickname contains such characters.
  for (const model::User& u : *users) {
    out << u.ID << "\t" << Printable(u.Username) << "\t" << Printable(u.Role) << "\t"
        << Printable(u.Email) << "\t" << Printable(u.Nickname) << "\n";
  }
  return Ok();
}

// Does not call OpenDatabase: no handle is installed and no migration runs, since the source is
// passed on by its path. That is why the checks of the driver and of the file are made here again.
Result<void> Backup(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kCommand = "backup";
  auto parsed = ParseOptions(args, kNoOptions, kCommand);
  if (!parsed) return std::move(parsed).error();
  const Options& o = *parsed;
  if (o.positional.empty()) return Usage(std::string(kCommand) + ": missing the backup FILE");
  if (o.positional.size() > 1) {
    return Usage(std::string(kCommand) + ": unexpected argument " + Printable(o.positional[1]));
  }
  const std::string& file = o.positional[0];
  if (file.empty()) return Usage(std::string(kCommand) + ": the FILE is empty");

  const persistence::DBConfig config = persistence::loadDBConfig();
  if (config.Driver == "postgres") {
    return Failed(std::string(kCommand) +
                  ": the database is PostgreSQL; back it up with pg_dump (docs/operations.md)");
  }
  if (config.Driver != "sqlite") {
    return Failed("unsupported database driver, only sqlite and postgres are supported");
  }
  const std::string path = config.Path.empty() ? persistence::kDefaultSqlitePath : config.Path;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Failed("no SQLite database at " + path +
                  " (run folio-admin where the server runs, or set DB_PATH)");
  }
  auto copied = persistence::BackupSqliteFile(path, file);
  if (!copied) return Failed(std::string(kCommand) + ": " + copied.error().Text());
  out << "backed up " << Printable(path) << " to " << Printable(file) << ": " << copied->pages
      << " pages, " << copied->bytes << " bytes; integrity check ok\n";
  return Ok();
}

// --- audit trail ---

// A day ("2026-01-31", midnight UTC) or a time ("2026-01-31T12:00:00+01:00").
Result<std::chrono::system_clock::time_point> ParseSince(const std::string& text,
                                                         std::string_view command) {
  // A text that cannot be parsed is a usage error. AuditList calls this before it opens the
  // database, so a mistyped date costs nothing.
  auto t = persistence::ParseSqliteTime(text);
  if (!t)
    return Usage(std::string(command) + ": --since takes a date such as 2026-01-31, not " +
                 Printable(text));
  return *t;
}

Result<std::int64_t> ParseCount(const std::optional<std::string>& text, std::string_view flag,
                                std::int64_t fallback, std::string_view command) {
  if (!text) return fallback;
  // An absent option returns the fallback without any check, while a given one must parse and be
  // at least 1, so "0", "-3" and "ten" are refused. AuditPrune makes sure that its option is
  // present, so the 0 it passes as fallback is not used.
  auto n = frame::EnvUtils::ParseInt(*text);
  if (!n || *n < 1) {
    return Usage(std::string(command) + ": " + std::string(flag) +
                 " takes a whole number above 0, not " + Printable(*text));
  }
  return *n;
}

Result<void> AuditList(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kCommand = "audit";
  const OptionTable flags{{"--user", "--since", "--limit"}, {}};
  auto parsed = ParseOptions(args, flags, kCommand);
  if (!parsed) return std::move(parsed).error();
  const Options& o = *parsed;
  if (!o.positional.empty()) {
    return Usage(std::string(kCommand) + ": unexpected argument " + Printable(o.positional[0]));
  }
  repo::AuditFilter filter;
  auto limit = ParseCount(o.Value("--limit"), "--limit", 100, kCommand);
  if (!limit) return std::move(limit).error();
  filter.limit = *limit;
  if (auto since = o.Value("--since")) {
    auto t = ParseSince(*since, kCommand);
    if (!t) return std::move(t).error();
    filter.since = *t;
  }
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());
  // The name can be resolved only now, as this needs the open database. An unknown user is an
  // error, not an empty list, so a typing slip does not look like an account without events.
  if (auto name = o.Value("--user")) {
    auto found = FindUser(*name, kCommand);
    if (!found) return std::move(found).error();
    filter.user_id = found->ID;
  }
  auto events = repo::Audit.ListEvents(filter);
  if (!events) return Failed(std::string(kCommand) + ": " + events.error().Text());
  if (events->empty()) {
    out << "no audit events\n";
    return Ok();
  }
  out << "time\tuser_id\tkind\taddress\tuser_agent\n";
  for (const model::AuditEvent& e : *events) {
    // An event without an account has user id 0 and shows "-". The user agent passes through
    // Printable like the other texts, so a tab or newline in it cannot add a column or a line.
    out << log::Rfc3339Local(e.CreatedAt) << "\t"
        << (e.UserID == 0 ? "-" : std::to_string(e.UserID)) << "\t" << Printable(e.Kind) << "\t"
        << Printable(e.ClientAddress) << "\t" << Printable(e.UserAgent) << "\n";
  }
  return Ok();
}

Result<void> AuditPrune(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kCommand = "audit prune";
  const OptionTable flags{{"--older-than"}, {}};
  auto parsed = ParseOptions(args, flags, kCommand);
  if (!parsed) return std::move(parsed).error();
  const Options& o = *parsed;
  if (!o.positional.empty()) {
    return Usage(std::string(kCommand) + ": unexpected argument " + Printable(o.positional[0]));
  }
  if (!o.Value("--older-than"))
    return Usage(std::string(kCommand) + ": --older-than DAYS is required");
  auto days = ParseCount(o.Value("--older-than"), "--older-than", 0, kCommand);
  if (!days) return std::move(days).error();
  if (auto opened = OpenDatabase(); !opened) return Failed(opened.error().Text());
  // Capped before the multiplication, because 24 times a very large count would overflow. The cap
  // is 36,500 days: for 40000 the cut-off lies 36,500 days back, and the closing message reports
  // that number, not the one typed.
  const std::int64_t kept_days = std::min<std::int64_t>(*days, kMaxHours / 24);
  const auto older_than = std::chrono::system_clock::now() - std::chrono::hours(24 * kept_days);
  auto pruned = repo::Audit.PruneEvents(older_than);
  if (!pruned) return Failed(std::string(kCommand) + ": " + pruned.error().Text());
  out << "pruned " << *pruned << (*pruned == 1 ? " audit event" : " audit events") << " older than "
      << kept_days << " days\n";
  return Ok();
}

// A command of one word has no verb.
struct CommandEntry {
  // A null verb means that the arguments begin right after the group word; with a verb they begin
  // one word later.
  const char* group;
  const char* verb;
  Command run;
};

// RunAdmin does not stop at the first match, so a pair of group and verb may stand here only once;
// a repeated row would run its command twice. "audit" is missing because its verb is optional,
// which a row cannot express, and RunAdmin handles it directly.
constexpr CommandEntry kCommands[] = {
    {"provider", "add", ProviderAdd},
    {"provider", "list", ProviderList},
    {"provider", "update", ProviderUpdate},
    {"provider", "enable", ProviderEnable},
    {"provider", "disable", ProviderDisable},
    {"provider", "remove", ProviderRemove},
    {"sessions", "prune", SessionsPrune},
    {"user", "create", UserCreate},
    {"user", "role", UserRole},
    {"user", "list", UserList},
    {"backup", nullptr, Backup},
};

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

}  // namespace

int RunAdmin(std::span<const std::string> args, std::istream& in, std::ostream& out,
             std::ostream& err) {
  // Looks through the arguments up to "--", option values included, before a command is chosen, so
  // "provider add --help" prints the usage and does nothing else. A provider that is really named
  // help is reached with "provider remove -- help".
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (IsHelp(arg)) {
      out << kUsage;
      return kAdminOk;
    }
  }
  // Stands as the result when there are no arguments at all; both branches below replace it.
  Result<void> done = Usage("missing a command");
  // "audit" lists, with options only; "audit prune" is its one verb.
  if (!args.empty() && args[0] == "audit") {
    done = args.size() >= 2 && args[1] == "prune" ? AuditPrune(args.subspan(2), in, out)
                                                  : AuditList(args.subspan(1), in, out);
  } else if (!args.empty()) {
    // Assumes failure first, and a matching row overwrites it. "provider" alone and "provider
    // frob" both match the group but no verb, so this error remains and the exit status is 2.
    done =
        Usage("unknown command " + Printable(args.size() >= 2 ? args[0] + " " + args[1] : args[0]));
    for (const CommandEntry& c : kCommands) {
      if (args[0] != c.group) continue;
      // The null test must come first, since comparing a string with a null pointer is undefined.
      // The size test in the other branch likewise protects the access to the second argument.
      if (c.verb == nullptr) {
        done = c.run(args.subspan(1), in, out);
      } else if (args.size() >= 2 && args[1] == c.verb) {
        done = c.run(args.subspan(2), in, out);
      }
    }
  }
  if (done) return kAdminOk;
  // Failures of either kind end in this one line on the error stream; the output stream carries
  // only the results and the help text.
  err << "folio-admin: " << done.error().Text() << "\n";
  return done.error().Find<UsageMark>() ? kAdminUsage : kAdminFailed;
}

}  // namespace folio::app
