// The service controller against fake runners: the argument vectors of every action in both
// modes, the absent / stopped / running answers and their texts, the unit files (checked by
// `systemd-analyze verify` where it is installed) and the quoting of ExecStart.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "test_files.hpp"
#include "zinq/daemon/process_runner.hpp"
#include "zinq/daemon/service_control.hpp"

namespace zinq::daemon {
namespace {

using Argv = std::vector<std::string>;
using testing::TempDir;
using testing::mode_of;
using testing::read_file;



// Only builds paths below the temporary directory and creates nothing on disk, so a test can check
// that the controller made the directories itself. The name comes out as "zinq-host-z6MkKey".
// Units in after_units are given without ".service"; the unit text adds it.
ServiceDefinition node_definition(const TempDir& dir) {
  ServiceDefinition definition;
  definition.role = ServiceRole::Node;
  definition.node_key = "z6MkKey";
  definition.name = service_name(ServiceRole::Node, definition.node_key);
  definition.display_name = "ZINQ Node (z6MkKey)";
  definition.executable = dir / "bin" / "zinq-host";
  definition.data_dir = dir / "data" / "host" / "z6MkKey";
  definition.after_units = {"zinq-zivurerav-z6MkCust"};
  return definition;
}

// The systemctl words of a call, without the program and the mode switch.
Argv systemctl_words(const Argv& call, ServiceMode mode) {
  // In user mode the leading "--user" is checked and removed, so one table of expected words
  // serves both modes. In system mode nothing is removed, and a stray switch shows up as a
  // mismatch.
  Argv words(call.begin() + 1, call.end());
  if (mode == ServiceMode::User) {
    EXPECT_FALSE(words.empty());
    // EXPECT_FALSE records a failure but carries on, so this second test keeps front() and erase()
    // away from an empty vector.
    if (!words.empty()) {
      EXPECT_EQ(words.front(), "--user");
      words.erase(words.begin());
    }
  }
  return words;
}

// The one query the controller makes for a unit's state. Both properties are asked for in a single
// call, so the two answers describe the same moment.
const Argv kShowBoth = {"show", "-p", "LoadState", "-p", "ActiveState",
                        "zinq-host-z6MkKey.service"};

// Every action against each state, in both modes: what is run, in order, and what is answered.
TEST(ServiceController, RunsTheseCommandsForEachActionAndState) {
  const std::string unit = "zinq-host-z6MkKey.service";
  struct Case {
    // Picks the controller method below. "create absent" stands for create_absent_service, whose
    // caller already knows that the unit is missing.
    const char* action;
    bool loaded;
    bool active;
    std::vector<Argv> systemctl;  // the systemctl calls, mode switch left out
    std::vector<Argv> others;     // every other program run, in order
    std::string first_line;       // of the answer
  };
  // The rows fix when work is skipped: stop runs only for an active unit, but uninstall sends stop
  // even to an inactive one, then disables it and reloads. Stopping or starting an absent unit is
  // an error, while uninstalling an absent one or creating an installed one is a success that
  // changes nothing.
  const std::vector<Case> cases = {
      {"start", true, false, {kShowBoth, {"start", unit}}, {}, "Started systemd service zinq-host-z6MkKey"},
      {"start", false, false, {kShowBoth}, {}, "error: service not installed: zinq-host-z6MkKey"},
      {"stop", true, true, {kShowBoth, {"stop", unit}}, {},
       "Stopped systemd service zinq-host-z6MkKey"},
      {"stop", true, false, {kShowBoth}, {}, "Service zinq-host-z6MkKey is not running"},
      {"stop", false, false, {kShowBoth}, {}, "error: service not installed: zinq-host-z6MkKey"},
      {"uninstall", true, true,
       {kShowBoth, {"stop", unit}, {"disable", unit}, {"daemon-reload"}}, {},
       "Uninstalled systemd service zinq-host-z6MkKey"},
      {"uninstall", true, false,
       {kShowBoth, {"stop", unit}, {"disable", unit}, {"daemon-reload"}}, {},
       "Uninstalled systemd service zinq-host-z6MkKey"},
      {"uninstall", false, false, {kShowBoth}, {}, "Service zinq-host-z6MkKey is already absent"},
      // enable has systemd reload its units: no daemon-reload of its own before it.
      {"create", false, false, {kShowBoth, {"enable", unit}, {"start", unit}}, {},
       "Installed systemd service:"},
      {"create", true, false, {kShowBoth}, {}, "Service zinq-host-z6MkKey is already installed"},
      // A unit its caller has just found absent is not asked about again.
      {"create absent", false, false, {{"enable", unit}, {"start", unit}}, {},
       "Installed systemd service:"},
      {"status", true, true, {kShowBoth}, {}, "node service status"},
      {"status", false, false, {kShowBoth}, {}, "node service status"},
  };
  for (ServiceMode mode : {ServiceMode::System, ServiceMode::User}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.action) + " loaded=" + std::to_string(c.loaded) +
                   " active=" + std::to_string(c.active) + " mode=" + std::string(mode_text(mode)));
      TempDir dir;
      FakeSystemd fake;
      // The fake looks at the directory the controller writes to. The create rows start a unit
      // that add_unit never registered, so the fake has to learn of it from there.
      fake.set_unit_dir(dir / "units");
      // id succeeds, meaning the account exists, so no useradd call is expected in any row.
      fake.on({"id"}, FakeProcessRunner::ok("998"));
      if (c.loaded) fake.add_unit(unit, c.active);
      ServiceController control(fake, mode, dir / "units");
      const ServiceDefinition definition = node_definition(dir);
      std::expected<std::string, std::string> answer;
      const std::string action = c.action;
      if (action == "start") answer = control.start_service(definition);
      if (action == "stop") answer = control.stop_service(definition);
      if (action == "uninstall") answer = control.uninstall_service(definition);
      if (action == "create") answer = control.create_service(definition, true);
      if (action == "create absent") answer = control.create_absent_service(definition, true);
      if (action == "status") answer = control.service_status(definition);
      // Success and failure are folded into one string, with "error: " in front of a failure, so
      // the table needs a single text column for both.
      const std::string text = answer ? *answer : "error: " + answer.error();
      // Takes the first line and cuts it to the length of the expected text, which makes this a
      // prefix check: "node service status" matches "node service status (user mode):". When there
      // is no newline, find returns npos and substr keeps the whole text.
      EXPECT_EQ(text.substr(0, text.find('\n')).substr(0, c.first_line.size()), c.first_line);

      std::vector<Argv> systemctl;
      std::vector<Argv> others;
      // Calls are sorted into two lists, so order is checked within each list but not between
      // systemctl and the other programs.
      for (const Argv& call : fake.calls()) {
        if (call[0] == "systemctl") {
          systemctl.push_back(systemctl_words(call, mode));
        } else if (call[0] != definition.executable.string()) {  // the status probe: checked below
          others.push_back(call);
        }
      }
      EXPECT_EQ(systemctl, c.systemctl);
      // The column is empty in every row because the account calls depend on the mode as well as
      // on the action. They are filled in below for a real installation in system mode; user mode
      // must run neither id nor chown. With -h, chown changes a symbolic link itself and not the
      // file it points to.
      std::vector<Argv> expected_others = c.others;
      if (action.starts_with("create") && !c.loaded && mode == ServiceMode::System) {
        // The service account exists (id answers), so only the data directory is re-owned.
        expected_others = {{"id", "-u", "zinq"},
                           {"chown", "-R", "-h", "zinq:zinq", definition.data_dir.string()}};
      }
      EXPECT_EQ(others, expected_others);
    }
  }
}

TEST(ServiceController, CreateWritesTheUnitPreparesTheDataDirAndEnables) {
  for (ServiceMode mode : {ServiceMode::System, ServiceMode::User}) {
    SCOPED_TRACE(mode_text(mode));
    TempDir dir;
    FakeSystemd fake;
    fake.set_unit_dir(dir / "units");
    // A failing id means the account is missing, which leads to useradd in system mode. User mode
    // has no service account and must not create one.
    fake.on({"id"}, FakeProcessRunner::fail(1, "id: 'zinq': no such user"));
    ServiceController control(fake, mode, dir / "units");
    const ServiceDefinition definition = node_definition(dir);
    // With the start flag false the unit is still enabled, so it comes up at the next boot or
    // login, but it stays inactive now and the answer says "Started: no".
    auto created = control.create_service(definition, false);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(*created,
              "Installed systemd service:\n"
              "  Node:      z6MkKey\n"
              "  Service:   zinq-host-z6MkKey\n"
              "  Binary:    " + definition.executable.string() + "\n"
              "  Started:   no");
    EXPECT_TRUE(fake.is_enabled("zinq-host-z6MkKey"));
    EXPECT_FALSE(fake.is_active("zinq-host-z6MkKey"));
    const auto unit_path = dir / "units" / "zinq-host-z6MkKey.service";
    // The file must hold exactly what unit_file_text returns for the same definition and mode, so
    // tests of that function also cover what gets installed.
    EXPECT_EQ(read_file(unit_path), *unit_file_text(definition, mode));
    EXPECT_EQ(mode_of(unit_path), 0644U);
    // System mode lets the service group read and enter the data directory (0750); in user mode
    // only the owner gets in (0700).
    EXPECT_EQ(mode_of(definition.data_dir), mode == ServiceMode::System ? 0750U : 0700U);
    bool made_user = false;
    for (const Argv& call : fake.calls()) {
      if (call[0] == "useradd") {
        made_user = true;
        // The account name is the last argument. "--system" asks for a system account instead of
        // an ordinary login user.
        EXPECT_EQ(call.back(), "zinq");
        EXPECT_NE(std::find(call.begin(), call.end(), "--system"), call.end());
      }
    }
    EXPECT_EQ(made_user, mode == ServiceMode::System);
    // Nothing is started without the start flag.
    for (const Argv& call : fake.calls()) EXPECT_NE(call.back(), "start");
  }
}

// The start flag is true here, yet the unit stays inactive: finding it loaded ends create before a
// unit file, a data directory or a start. An existing installation is therefore never overwritten
// by a second create.
TEST(ServiceController, AnAlreadyInstalledServiceIsLeftAsItIs) {
  TempDir dir;
  FakeSystemd fake;
  fake.add_unit("zinq-host-z6MkKey", false);
  ServiceController control(fake, ServiceMode::System, dir / "units");
  auto created = control.create_service(node_definition(dir), true);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, "Service zinq-host-z6MkKey is already installed");
  EXPECT_FALSE(std::filesystem::exists(dir / "units"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  EXPECT_FALSE(fake.is_active("zinq-host-z6MkKey"));
}

TEST(ServiceController, UninstallRemovesTheUnitFile) {
  TempDir dir;
  FakeSystemd fake;
  fake.set_unit_dir(dir / "units");
  ServiceController control(fake, ServiceMode::User, dir / "units");
  const ServiceDefinition definition = node_definition(dir);
  ASSERT_TRUE(control.create_service(definition, true).has_value());
  EXPECT_TRUE(fake.is_active(definition.name));
  // Names come back without ".service", in the form definition.name has, and are filtered by role:
  // the same directory gives nothing for ServiceRole::Zivurerav.
  EXPECT_EQ(control.installed_services(ServiceRole::Node),
            std::vector<std::string>{definition.name});
  EXPECT_TRUE(control.installed_services(ServiceRole::Zivurerav).empty());
  auto removed = control.uninstall_service(definition);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // Removal is checked from three sides: the file on disk, the fake's own list of units, and the
  // controller's listing.
  EXPECT_FALSE(std::filesystem::exists(dir / "units" / "zinq-host-z6MkKey.service"));
  EXPECT_FALSE(fake.has_unit(definition.name));
  EXPECT_TRUE(control.installed_services(ServiceRole::Node).empty());
}

// Both states come from one show, read by name in whatever order systemd prints them.
TEST(ServiceController, ReadsBothStatesOfAUnitFromOneShow) {
  struct Case {
    const char* answer;
    std::optional<UnitState> state;  // none: an error
  };
  // Only the exact word "active" counts as active, so "activating" and "failed" do not. A masked
  // unit still counts as loaded; "not-found" is the value here that means absent. Bare values
  // without names, or a missing property, give an error and not a guessed state. The final newline
  // is optional.
  const std::vector<Case> cases = {
      {"LoadState=loaded\nActiveState=active\n", UnitState{true, true}},
      {"ActiveState=inactive\nLoadState=not-found", UnitState{false, false}},
      {"LoadState=loaded\nActiveState=activating\n", UnitState{true, false}},
      {"LoadState=masked\nActiveState=failed\n", UnitState{true, false}},
      {"loaded\nactive\n", std::nullopt},
      {"LoadState=loaded\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TempDir dir;
    FakeProcessRunner fake;
    // The rule includes "--user", so it answers only if the controller passes the mode switch
    // before the verb.
    fake.on({"systemctl", "--user", "show"}, FakeProcessRunner::ok(c.answer));
    ServiceController control(fake, ServiceMode::User, dir / "units");
    auto state = control.unit_state("zinq-host-z6MkKey");
    // Comparing the whole call list proves that one query was made, not one for each property.
    ASSERT_EQ(fake.calls(), (std::vector<Argv>{{"systemctl", "--user", "show", "-p", "LoadState",
                                                "-p", "ActiveState",
                                                "zinq-host-z6MkKey.service"}}));
    // Stops on a mismatch, because the lines below dereference state whenever a state is expected.
    ASSERT_EQ(state.has_value(), c.state.has_value()) << (state ? "" : state.error());
    if (c.state) {
      EXPECT_EQ(state->loaded, c.state->loaded);
      EXPECT_EQ(state->active, c.state->active);
    }
  }
}

// Failures of systemctl and the account tools, and how each answer is worded.
TEST(ServiceController, ReportsFailuresWithTheirDetail) {
  struct Case {
    const char* name;
    // The leading words of the call that is to fail. Calls before it in the same action get their
    // normal answers, so the failure lands on a chosen step.
    Argv prefix;
    FakeProcessRunner::Answer answer;
    const char* action;
    // "{data}" stands for the data directory, whose path is known only once the temporary
    // directory exists.
    std::string error;
  };
  // The detail is stderr, or stdout when stderr is empty; with both empty the message ends in ":
  // ". A command that ran and failed reads "... failed: ", one that could not be started reads
  // "failed to run ...". The rule for plain "systemctl" already catches the state query, so that
  // message names show although the action is start.
  const std::vector<Case> cases = {
      {"query refused", {"systemctl", "show"},
       FakeProcessRunner::fail(1, "Failed to connect to bus: Permission denied"), "stop",
       "systemctl show -p LoadState -p ActiveState zinq-host-z6MkKey.service failed: Failed to "
       "connect to bus: Permission denied"},
      {"empty stderr shows stdout", {"systemctl", "start"},
       FakeProcessRunner::fail(1, "", "Job for unit failed."), "start",
       "systemctl start zinq-host-z6MkKey.service failed: Job for unit failed."},
      {"both empty", {"systemctl", "start"}, FakeProcessRunner::fail(1, ""), "start",
       "systemctl start zinq-host-z6MkKey.service failed: "},
      {"cannot start systemctl", {"systemctl"},
       std::unexpected(std::string("No such file or directory")), "start",
       "failed to run systemctl show -p LoadState -p ActiveState zinq-host-z6MkKey.service: No "
       "such file or directory"},
      {"stop fails in uninstall", {"systemctl", "stop"},
       FakeProcessRunner::fail(1, "Failed to stop unit: Access denied"), "uninstall",
       "systemctl stop zinq-host-z6MkKey.service failed: Failed to stop unit: Access denied"},
      {"useradd fails", {"useradd"}, FakeProcessRunner::fail(9, "useradd: group zinq exists"),
       "create", "useradd zinq failed: useradd: group zinq exists"},
      {"chown fails", {"chown"}, FakeProcessRunner::fail(1, "chown: invalid user"), "create",
       "chown of {data} failed: chown: invalid user"},
      {"enable fails", {"systemctl", "enable"}, FakeProcessRunner::fail(1, "Access denied"),
       "create", "systemctl enable zinq-host-z6MkKey.service failed: Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeSystemd fake;
    const std::string action = c.action;
    // Create must find no unit, or it would stop at "already installed" before reaching the
    // failing step. The other actions need a unit that is loaded and active, or they would not get
    // as far as their stop or start.
    if (action != "create") fake.add_unit("zinq-host-z6MkKey", true);
    fake.on({"id"}, FakeProcessRunner::fail(1, "no such user"));
    // Added after the rule for id, so it wins wherever both match. With id failing, create has to
    // go through useradd before chown, which lets both of those failures be reached.
    fake.on(c.prefix, c.answer);
    // System mode is needed because only there are the account tools run; it also means the
    // prefixes in the table carry no "--user".
    ServiceController control(fake, ServiceMode::System, dir / "units");
    const ServiceDefinition definition = node_definition(dir);
    std::expected<std::string, std::string> answer;
    if (action == "start") answer = control.start_service(definition);
    if (action == "stop") answer = control.stop_service(definition);
    if (action == "uninstall") answer = control.uninstall_service(definition);
    if (action == "create") answer = control.create_service(definition, true);
    ASSERT_FALSE(answer.has_value()) << *answer;
    std::string expected = c.error;
    if (auto at = expected.find("{data}"); at != std::string::npos) {
      // 6 is the length of "{data}".
      expected.replace(at, 6, definition.data_dir.string());
    }
    EXPECT_EQ(answer.error(), expected);
  }
}

TEST(ServiceController, StatusAddsVersionAndBuildOnlyWhenTheProbeGivesBoth) {
  struct Case {
    const char* name;
    FakeProcessRunner::Answer probe;
    bool version_lines;
  };
  // The first row has Windows line ends and an indented label, and both values must come out
  // clean. A missing or blank build value drops the version line too, so the pair is shown whole
  // or not at all. In the non-zero row stdout holds both fields, but the exit status rules them
  // out.
  const std::vector<Case> cases = {
      {"both fields", FakeProcessRunner::ok("zinq-host\r\n  binary version: 0.12.3\r\nbuild number: 282\r\n"), true},
      {"no build line", FakeProcessRunner::ok("binary version: 0.12.3"), false},
      {"empty build value", FakeProcessRunner::ok("binary version: 0.12.3\nbuild number:  \n"), false},
      {"non-zero exit", FakeProcessRunner::fail(2, "boom", "binary version: 1\nbuild number: 2"), false},
      {"cannot start", std::unexpected(std::string("Permission denied")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeSystemd fake;
    fake.add_unit("zinq-host-z6MkKey", true);
    const ServiceDefinition definition = node_definition(dir);
    // The controller asks the installed program itself by running it with "version". The rule is
    // tied to the full path, so a probe of some other program would not get this answer.
    fake.on({definition.executable.string(), "version"}, c.probe);
    ServiceController control(fake, ServiceMode::User, dir / "units");
    auto status = control.service_status(definition);
    // A failed probe must not fail the status: a service whose program cannot run still has its
    // state reported.
    ASSERT_TRUE(status.has_value()) << status.error();
    std::string expected =
        "node service status (user mode):\n"
        "  Node:      z6MkKey\n"
        "  Service:   zinq-host-z6MkKey\n"
        "  Mode:      user\n"
        "  Installed: true\n"
        "  Running:   true\n"
        "  Data:      " + definition.data_dir.string() + "\n"
        "  Binary:    " + definition.executable.string();
    if (c.version_lines) expected += "\n  Version:   0.12.3\n  Build:     282";
    EXPECT_EQ(*status, expected);
  }
}

// An absent service is a normal status answer, not an error. No port is set in this definition, so
// it prints as "?", and a gateway shows a Port line where a node shows its key.
TEST(ServiceController, StatusOfAnAbsentServiceAndOfAGateway) {
  TempDir dir;
  FakeSystemd fake;
  ServiceController control(fake, ServiceMode::System, dir / "units");
  ServiceDefinition definition = node_definition(dir);
  definition.role = ServiceRole::Gateway;
  definition.name = "zinq-gateway-z6MkKey";
  auto status = control.service_status(definition);
  ASSERT_TRUE(status.has_value());
  // The comparison stops before "  Data:", since the rest holds paths that differ between runs.
  EXPECT_EQ(status->substr(0, status->find("  Data:")),
            "gateway service status (system mode):\n"
            "  Port:      ?\n"
            "  Service:   zinq-gateway-z6MkKey\n"
            "  Mode:      system\n"
            "  Installed: false\n"
            "  Running:   false\n");
}

// One definition is reused and changed step by step, so fields a role does not use stay filled in.
// That shows they are left out: the data directory is absent from the node and gateway lines, and
// the key and port from the last one.
TEST(ServiceArgv, EachRoleStartsItsProgramThisWay) {
  ServiceDefinition definition;
  definition.executable = "/usr/local/lib/zinq/zinq-host";
  definition.node_key = "z6MkKey";
  definition.data_dir = "/var/lib/zinq/zivurerav";
  definition.role = ServiceRole::Node;
  EXPECT_EQ(service_argv(definition),
            (Argv{"/usr/local/lib/zinq/zinq-host", "--node", "z6MkKey", "serve", "--daemon"}));
  definition.role = ServiceRole::Gateway;
  definition.executable = "/g";
  EXPECT_EQ(service_argv(definition), (Argv{"/g", "serve", "--http-port", "?", "--daemon"}));
  definition.gateway_port = 4242;
  // Extra arguments follow the role's own, and "two words" stays a single element; quoting is the
  // job of systemd_exec_line.
  definition.extra_args = {"--verbose", "two words"};
  EXPECT_EQ(service_argv(definition),
            (Argv{"/g", "serve", "--http-port", "4242", "--daemon", "--verbose", "two words"}));
  definition.role = ServiceRole::Zivurerav;
  definition.extra_args.clear();
  EXPECT_EQ(service_argv(definition),
            (Argv{"/g", "serve", "--data-dir", "/var/lib/zinq/zivurerav"}));
  EXPECT_EQ(service_name(ServiceRole::Zivurerav, "z6MkC"), "zinq-zivurerav-z6MkC");
}

TEST(SystemdExecLine, QuotesWhatSystemdWouldSplitOrExpand) {
  struct Case {
    Argv argv;
    std::string line;
  };
  // Two treatments combine here. "%" and "$" are doubled everywhere, inside quotes too, because
  // systemd expands both. Quotes are added for blanks, quote marks, backslashes, braces, a lone
  // ";" (which separates commands) and the empty string, which would otherwise vanish. So "100%"
  // becomes 100%% without quotes, while "%h and $USER" becomes "%%h and $$USER" within quotes.
  const std::vector<Case> cases = {
      {{"/opt/zinq/zinq-host", "--node", "z6Mk", "serve"}, "/opt/zinq/zinq-host --node z6Mk serve"},
      {{"/opt/my zinq/zinq-host", "a b"}, "\"/opt/my zinq/zinq-host\" \"a b\""},
      {{"/x", "100%"}, "/x 100%%"},
      {{"/x", "$HOME", "${PATH}"}, "/x $$HOME \"$${PATH}\""},
      {{"/x", "say \"hi\"", "back\\slash"}, "/x \"say \\\"hi\\\"\" \"back\\\\slash\""},
      {{"/x", ""}, "/x \"\""},
      {{"/x", ";", "'q'"}, "/x \";\" \"'q'\""},
      {{"/x", "%h and $USER"}, "/x \"%%h and $$USER\""},
  };
  for (const Case& c : cases) {
    auto line = systemd_exec_line(c.argv);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(SystemdExecLine, RefusesControlCharactersAnywhere) {
  // A newline would end the ExecStart line and let the rest be read as a new setting. The third
  // vector puts the character in the program path, so every element is checked and not only the
  // arguments. The explicit length 4 keeps the NUL byte, which a plain literal would lose.
  for (const Argv& argv : {Argv{"/x", "a\nExecStartPre=/bin/sh"}, Argv{"/x", "tab\there"},
                           Argv{"/x\r"}, Argv{"/x", std::string("nul\0", 4)}}) {
    auto line = systemd_exec_line(argv);
    ASSERT_FALSE(line.has_value()) << *line;
    EXPECT_TRUE(line.error().starts_with("cannot put ")) << line.error();
    EXPECT_TRUE(line.error().ends_with(" into a unit file: control character")) << line.error();
    // The message must stay on one line, so the refused text cannot appear in it with its newline
    // intact.
    EXPECT_EQ(line.error().find('\n'), std::string::npos);
  }
  TempDir dir;
  ServiceDefinition definition = node_definition(dir);
  // The same refusal has to cover every field that ends up in the unit text. The definition is
  // rebuilt between cases so that only the field under test is bad.
  definition.display_name = "ZINQ Node\n[Service]\nExecStartPre=/bin/sh";
  EXPECT_FALSE(unit_file_text(definition, ServiceMode::System).has_value());
  definition = node_definition(dir);
  definition.data_dir = dir / "data\nUser=root";
  EXPECT_FALSE(unit_file_text(definition, ServiceMode::System).has_value());
  definition = node_definition(dir);
  definition.environment = {{"ZINQ_DATA_DIR", "/a\nExecStartPre=/bin/sh"}};
  EXPECT_FALSE(unit_file_text(definition, ServiceMode::System).has_value());
  // Names are checked as well as values; a hyphen is not allowed in a variable name.
  definition.environment = {{"BAD-NAME", "x"}};
  EXPECT_EQ(unit_file_text(definition, ServiceMode::System).error(),
            "not a variable name: BAD-NAME");
  definition = node_definition(dir);
  // The data directory has to be absolute. This is checked in user mode, so the rule is not tied
  // to the confinement settings of system units.
  definition.data_dir = "relative/data";
  EXPECT_FALSE(unit_file_text(definition, ServiceMode::User).has_value());
}

TEST(UnitFile, SystemUnitsRunConfinedUnderTheServiceAccount) {
  TempDir dir;
  ServiceDefinition definition = node_definition(dir);
  auto system = unit_file_text(definition, ServiceMode::System);
  ASSERT_TRUE(system.has_value());
  const std::string data = definition.data_dir.string();
  // ProtectSystem=strict makes the file system read-only for the service, and ReadWritePaths opens
  // the data directory again; without it the service could not write its own data. The units in
  // after_units appear under both After and Wants: After only sets the order, while Wants pulls
  // the unit in without making its failure fatal.
  EXPECT_EQ(*system,
            "[Unit]\n"
            "Description=ZINQ Node (z6MkKey)\n"
            "After=network-online.target zinq-zivurerav-z6MkCust.service\n"
            "Wants=zinq-zivurerav-z6MkCust.service\n"
            "\n[Service]\n"
            "Type=simple\n"
            "ExecStart=" + definition.executable.string() + " --node z6MkKey serve --daemon\n"
            "WorkingDirectory=" + data + "\n"
            "Restart=on-failure\n"
            "User=zinq\nGroup=zinq\nNoNewPrivileges=yes\nProtectSystem=strict\n"
            "ReadWritePaths=\"" + data + "\"\n"
            "PrivateTmp=yes\n"
            "\n[Install]\nWantedBy=multi-user.target\n");
  auto user = unit_file_text(definition, ServiceMode::User);
  ASSERT_TRUE(user.has_value());
  // User units carry no account or confinement lines, and are started by default.target, as a
  // user's systemd instance has no multi-user.target.
  EXPECT_EQ(user->find("User="), std::string::npos);
  EXPECT_EQ(user->find("ProtectSystem"), std::string::npos);
  EXPECT_NE(user->find("WantedBy=default.target\n"), std::string::npos);
  // The whole NAME=value pair is quoted because of the blank, and "50%" becomes "50%%". The search
  // text also fixes the place of the line, directly before WorkingDirectory=.
  definition.environment = {{"ZINQ_DATA_DIR", "/srv/my data/50%"}};
  auto with_env = unit_file_text(definition, ServiceMode::User);
  ASSERT_TRUE(with_env.has_value());
  EXPECT_NE(with_env->find("\nEnvironment=\"ZINQ_DATA_DIR=/srv/my data/50%%\"\nWorkingDirectory="),
            std::string::npos)
      << *with_env;
  // WorkingDirectory= holds the path bare: systemd would join the next line onto a trailing
  // backslash and drop trailing blanks.
  for (const std::string end : {"\\", " "}) {
    definition.data_dir = dir / ("data" + end);
    // Such a path is refused, not altered, so the service never runs in a directory other than the
    // one asked for.
    auto refused = unit_file_text(definition, ServiceMode::System);
    ASSERT_FALSE(refused.has_value()) << *refused;
    EXPECT_EQ(refused.error(),
              "cannot put the data directory into a unit file: " + definition.data_dir.string());
  }
}

// The outside oracle: systemd's own parser accepts every unit we generate, odd paths included.
TEST(UnitFile, EveryGeneratedUnitPassesSystemdAnalyzeVerify) {
  PosixProcessRunner runner;
  // "command -v" is built into the shell and not a program of its own, so it has to go through sh.
  auto which = runner.run("sh", std::vector<std::string>{"-c", "command -v systemd-analyze"});
  if (!which || !which->success()) GTEST_SKIP() << "systemd-analyze is not installed";

  TempDir dir;
  std::filesystem::create_directories(dir / "my bin");
  // A copy of a real program is put at each path because verify also checks that the ExecStart
  // program exists and is executable. The blank and the percent sign in the name test the quoting
  // of the program path itself.
  std::filesystem::copy_file("/bin/true", dir / "my bin" / "zinq-host 100%");
  std::filesystem::copy_file("/bin/true", dir / "zinq-gateway");
  std::filesystem::create_directories(dir / "units");
  std::vector<ServiceDefinition> definitions;
  ServiceDefinition node = node_definition(dir);
  node.executable = dir / "my bin" / "zinq-host 100%";
  node.data_dir = dir / "data $HOME 50%";
  // Each argument aims at another escaping rule: blanks with quotes and a dollar sign, a
  // backslash, and "%n", which systemd would replace with the unit name if it were not doubled.
  node.extra_args = {"--label", "a \"quoted\" $word", "back\\slash", "%n"};
  node.environment = {{"ZINQ_DATA_DIR", (dir / "data $HOME 50%").string()},
                      {"ZINQ_NOTE", "say \"hi\" \\ 100%"}};
  definitions.push_back(node);
  ServiceDefinition gateway = node_definition(dir);
  gateway.role = ServiceRole::Gateway;
  gateway.name = "zinq-gateway-z6MkGw";
  gateway.display_name = "ZINQ Gateway (port 4242)";
  gateway.executable = dir / "zinq-gateway";
  gateway.gateway_port = 4242;
  gateway.after_units.clear();
  definitions.push_back(gateway);
  // Copied from the gateway, so it keeps that executable and the empty after_units; only the role,
  // names and data directory differ.
  ServiceDefinition custodian = gateway;
  custodian.role = ServiceRole::Zivurerav;
  custodian.name = "zinq-zivurerav-z6MkC";
  custodian.display_name = "ZINQ Zivurerav (z6MkC) 100%";
  custodian.data_dir = dir / "zivurerav data";
  definitions.push_back(custodian);

  for (const ServiceDefinition& definition : definitions) {
    for (ServiceMode mode : {ServiceMode::System, ServiceMode::User}) {
      SCOPED_TRACE(definition.name + " " + std::string(mode_text(mode)));
      std::filesystem::create_directories(definition.data_dir);
      auto text = unit_file_text(definition, mode);
      ASSERT_TRUE(text.has_value()) << text.error();
      const auto path = dir / "units" / unit_file_name(definition.name);
      // The stream is a temporary that is flushed and closed at the end of this statement, so the
      // file is complete before systemd-analyze reads it. The second mode overwrites the file of
      // the first.
      std::ofstream(path) << *text;
      auto verified = runner.run("systemd-analyze", std::vector<std::string>{"verify", path.string()});
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->exit_code, 0) << verified->stderr_text << "\n" << *text;
      // Warnings (an unknown key, a bad quote) come on stderr with exit status 0.
      EXPECT_EQ(verified->stderr_text, "") << *text;
    }
  }
}

TEST(VersionOutputField, FindsTheFirstLineWithTheLabel) {
  // The indented label still matches, and the value loses its blanks and the carriage return: 282,
  // not the 9 of the later line.
  EXPECT_EQ(*version_output_field("a\r\n  build number:  282 \r\nbuild number: 9", "build number:"),
            "282");
  EXPECT_EQ(version_output_field("x", "build number:").error(),
            "missing build number: in version output");
  // An empty value on the first matching line counts as missing; the search does not go on to the
  // 3 below it.
  EXPECT_EQ(version_output_field("build number:\nbuild number: 3", "build number:").error(),
            "missing build number: in version output");
}

TEST(DetailLines, PadTheLabelToTenCharacters) {
  // The colon counts towards the ten characters, and one blank follows: "Node:" gets five blanks
  // of padding plus that one, while "Installed:" is already ten long. A longer label is not cut;
  // it just pushes its value to the right.
  EXPECT_EQ(format_detail_line("Node", "k"), "  Node:      k");
  EXPECT_EQ(format_detail_line_bool("Installed", true), "  Installed: true");
  EXPECT_EQ(format_detail_line_bool("LongerLabel", false), "  LongerLabel: false");
}

TEST(ServiceMode, DefaultUnitDirectories) {
  // This is where an administrator's own units go, apart from those that packages install.
  EXPECT_EQ(*default_unit_dir(ServiceMode::System), "/etc/systemd/system");
  EXPECT_EQ(resolve_service_mode(true), ServiceMode::User);
}

}  // namespace
}  // namespace zinq::daemon

namespace zinq::daemon {
namespace {

// A listener on 127.0.0.1 holds the port; the check's wildcard bind then fails.
TEST(PortChecks, ABusyPortIsNamedAndAFreedOneIsFree) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one, so the
  // test does not depend on a fixed port being unused. getsockname below reads back the port that
  // was chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  const std::uint16_t port = ntohs(addr.sin_port);
  auto busy = check_port_free(port);
  ASSERT_FALSE(busy.has_value());
  // Only the start is compared, because what follows the last colon is left to vary.
  EXPECT_TRUE(busy.error().starts_with(
      "port " + std::to_string(port) +
      " is already in use \u2014 stop the process occupying it before installing the gateway "
      "service: "))
      << busy.error();
  // The listener is still open, so waiting must end in false and not hang.
  EXPECT_FALSE(wait_for_port_free(port, 2));
  ::close(fd);
  // The port is free as soon as the listener closes: no connection was ever made on it, so none
  // can linger and keep it in use.
  EXPECT_TRUE(check_port_free(port).has_value());
  EXPECT_TRUE(wait_for_port_free(port, 1));
}

}  // namespace
}  // namespace zinq::daemon
