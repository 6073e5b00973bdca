// Runs the built `morwick` binary as a user would.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morwick::app {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  // Stays -1 for a process that did not exit normally, so it cannot be mistaken for a real exit
  // code.
  int code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs morwick with `args` in the source directory.
Outcome Morwick(std::vector<std::string> args) {
  const std::string dir = ::testing::TempDir();
  // Test cases may run as parallel processes: the file names carry the process id.
  const std::string stem = dir + "/morwick." + std::to_string(::getpid());
  // Files instead of pipes let the child write any amount without the parent reading along. Later
  // calls in the same process reuse and truncate them, so their content is copied into the Outcome
  // before returning.
  const std::string out_path = stem + ".out";
  const std::string err_path = stem + ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the chdir, so that a relative temporary path means the same file here as in
    // the parent.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit leaves the forked child without running the test program's exit handlers or flushing
    // its copied buffers. The codes 126 for failed preparation and 127 for a failed exec differ
    // from the 0 and 1 the tests expect.
    if (out < 0 || err < 0 || ::chdir(MORWICK_SOURCE_DIR) != 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // execv takes a list of mutable char pointers ended by a null pointer, with the program itself
    // first. The pointers lead into args, which stays alive until the exec.
    std::vector<char*> argv = {const_cast<char*>(MORWICK_BINARY)};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(MORWICK_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // waitpid has returned, so the child has ended and its output is complete. An exit code exists
  // only after a normal exit; an end by signal gives -1.
  return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out_path), Slurp(err_path)};
}

TEST(CliTest, VersionForms) {
  const Outcome plain = Morwick({"version"});
  EXPECT_EQ(plain.code, 0);
  // The pattern has to match the whole output, so an extra line would fail. Commit and tree state
  // may be empty, the two versions may not.
  EXPECT_THAT(plain.out, MatchesRegex("Version\\{GitVersion:\"[^\"]+\", GitCommit:\"[0-9a-f]*\", "
                                      "GitTreeState:\"[a-z]*\", ToolchainVersion:\"[^\"]+\", "
                                      "Compiler:\"gcc\", Platform:\"linux/amd64\"\\}\n"));

  const Outcome json = Morwick({"version", "--short", "--output", "json"});  // the format wins
  EXPECT_EQ(json.code, 0);
  const YAML::Node parsed = YAML::Load(json.out);  // JSON is YAML
  std::vector<std::string> keys;
  for (const auto& item : parsed) keys.push_back(item.first.as<std::string>());
  // Checks the order as well as the names, so adding, removing or moving a key means changing this
  // list.
  EXPECT_THAT(keys, ::testing::ElementsAre("gitVersion", "gitCommit", "gitTreeState",
                                           "toolchainVersion", "compiler", "platform"));
  EXPECT_THAT(json.out, StartsWith("{\n  \"gitVersion\": "));

  const Outcome yaml = Morwick({"version", "-o", "yaml"});
  EXPECT_EQ(yaml.code, 0);
  // The YAML form writes its keys in lower case, unlike the JSON form: gitversion here, gitVersion
  // there.
  EXPECT_THAT(yaml.out, AllOf(StartsWith("gitversion: "), HasSubstr("\ngitcommit: "),
                              HasSubstr("\nplatform: linux/amd64\n")));

  const Outcome short_form = Morwick({"version", "--short"});
  EXPECT_EQ(short_form.code, 0);
  // The expected text is built from the JSON run, so it holds for whatever build is tested.
  // Version "v1" with tree state "clean" gives "v1 (clean)", and with an empty state just "v1".
  EXPECT_EQ(short_form.out, parsed["gitVersion"].as<std::string>() +
                                (parsed["gitTreeState"].as<std::string>().empty()
                                     ? ""
                                     : " (" + parsed["gitTreeState"].as<std::string>() + ")") +
                                "\n");

  EXPECT_EQ(Morwick({"version", "-o", ""}).out, plain.out);  // empty means no option
}

TEST(CliTest, VersionRejectsUnknownOutputBeforePrinting) {
  const Outcome run = Morwick({"version", "-o", "xml"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  // The source line in the log header is left open, so that edits to command.cc do not break the
  // test.
  EXPECT_THAT(run.err, MatchesRegex("E[0-9]{4} .* command.cc:[0-9]+\\] \"Exiting due to error\" "
                                    "err=\"--output must be '', 'yaml' or 'json'\" "
                                    "exit-code=1\n"));
}

TEST(CliTest, ValidateOfMissingFileFailsOnStandardError) {
  // The message repeats the path as it was given, here a bare file name, and not an absolute path.
  const Outcome run = Morwick({"validate", "--disable-mlock", "-c", "missing.yaml"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("\"Exiting due to error\" err=\"while parsing local config: "
                                 "failed to read config file \\\"missing.yaml\\\": open "
                                 "missing.yaml: no such file or directory\" exit-code=1\n"));

  const Outcome json =
      Morwick({"validate", "--disable-mlock", "--logging-format=json", "--config=missing.yaml"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out, "");
  // The optional first group lets other output come before the error record. Because the whole
  // text must match, the record has to be the last thing written, on one line.
  EXPECT_THAT(json.err,
              MatchesRegex("(.*\n)?\\{\"ts\":[0-9]+\\.[0-9]+,\"caller\":\"app/command.cc:[0-9]+\","
                           "\"msg\":\"Exiting due to error\",\"err\":\"while parsing local config: "
                           "[^\n]*\",\"exit-code\":1\\}\n"));
}

TEST(CliTest, ValidatePrintsOnlyYaml) {
  const Outcome run =
      Morwick({"validate", "--disable-mlock", "-c", "deploy/examples/dev-file-unix-socket.yaml"});
  ASSERT_EQ(run.code, 0) << run.err;
  // Parsing the whole of standard output proves that a caller can pipe it on as YAML. The log
  // lines are therefore looked for on standard error below.
  const YAML::Node config = YAML::Load(run.out);
  ASSERT_TRUE(config.IsMap());
  EXPECT_EQ(config["bootstrap"]["file"]["certificateFile"].as<std::string>(),
            "deploy/examples/dev/signing.crt");
  EXPECT_THAT(run.out, Not(HasSubstr("config is valid")));
  EXPECT_THAT(run.err, HasSubstr("\"config is valid\" logger=\"morwick\""));
  EXPECT_THAT(run.err, HasSubstr("\"skipping mlockall() as it is disabled\" logger=\"morwick\" "
                                 "--disable-mlock=true"));
}

TEST(CliTest, ValidateFillsDefaultsAndReportsEveryProblem) {
  const std::string empty = ::testing::TempDir() + "/empty." + std::to_string(::getpid()) + ".yaml";
  // Opening for writing creates the file, and closing it at once leaves it empty.
  std::ofstream(empty).close();
  const Outcome invalid = Morwick({"validate", "--disable-mlock", "-c", empty});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.out, "");
  // The problems arrive together, in one bracketed list and in a fixed order, instead of one per
  // run. A new check or a changed order alters this text.
  EXPECT_THAT(invalid.err,
              HasSubstr("err=\"failed to validate config file \\\"" + empty +
                        "\\\": [bootstrap: Required value: must supply exactly one of: file, "
                        "selfSigned, kova, orb, signer: Forbidden: must supply exactly one of: "
                        "inMemory, file, .: Required value: must supply at least one of: "
                        "controller, server, identityDocument, policies: Required value: at least "
                        "one policy is required]\" exit-code=1\n"));

  const Outcome controller = Morwick(
      {"validate", "--disable-mlock", "-c", "deploy/examples/controller-cert-manager.yaml"});
  ASSERT_EQ(controller.code, 0) << controller.err;
  const YAML::Node printed = YAML::Load(controller.out);
  EXPECT_EQ(printed["controller"]["leaderElectionNamespace"].as<std::string>(), "cert-manager");
  EXPECT_EQ(printed["controller"]["cert-manager"]["checkApproval"].as<bool>(), true);
  EXPECT_EQ(printed["signer"]["inMemory"].as<bool>(), true);
}

TEST(CliTest, ValidateInTalvexModeChecksTheBootstrapFirst) {
  const std::string bad = ::testing::TempDir() + "/kova." + std::to_string(::getpid()) + ".yaml";
  std::ofstream(bad) << "bootstrap:\n  kova:\n    url: https://kova.example.com\n";
  const Outcome invalid = Morwick({"validate", "--disable-mlock", "-c", bad});
  EXPECT_EQ(invalid.code, 1);
  // The closing bracket in the expected text shows that the list ends there. The file has no
  // policies either, yet that is not reported, because the bootstrap section is checked on its own
  // first.
  EXPECT_THAT(invalid.err, HasSubstr("err=\"failed to validate the local config's 'bootstrap' "
                                     "field: [bootstrap.kova.auth: Required value: auth is "
                                     "required, bootstrap.kova.csr.instanceNaming: Required "
                                     "value]\""));

  // A valid bootstrap section gets as far as the control-plane client, which needs
  // the service account's key that the example names.
  const Outcome valid =
      Morwick({"validate", "--disable-mlock", "-c", "deploy/examples/kova-rest-grpc-tls.yaml"});
  EXPECT_EQ(valid.code, 1);
  EXPECT_EQ(valid.out, "");
  // Counts on that key file being absent from the test machine. Failing at this point shows that
  // the bootstrap checks before it passed.
  EXPECT_THAT(valid.err, HasSubstr("err=\"talvex newclient: while loading and validating private "
                                   "key from file '/etc/morwick/kova-service-account.key'"));
}

TEST(CliTest, RunFailures) {
  // An empty value replaces the default "config.yaml" and is refused; it does not fall back to the
  // default.
  const Outcome empty = Morwick({"run", "--disable-mlock", "-c", ""});
  EXPECT_EQ(empty.code, 1);
  EXPECT_THAT(empty.err, HasSubstr("err=\"config file must be defined\""));

  const Outcome run = Morwick({"run", "--disable-mlock", "--metrics-port=0", "-c",
                               "deploy/examples/dev-file-unix-socket.yaml"});
  EXPECT_EQ(run.code, 1);
  // Keys of this build live on a PKCS#11 module: the local sources are refused
  // before any listener opens.
  EXPECT_THAT(run.err, HasSubstr("err=\"failed to initialise bootstrap: file bootstrap is not "
                                 "allowed for pkcs11 supported morwick\""));
  EXPECT_THAT(run.out, HasSubstr("\"detailed certificate logging is disabled\""));
  EXPECT_THAT(run.out, Not(HasSubstr("starting server")));
  // For `run`, info lines go to standard output.
  EXPECT_THAT(run.out, HasSubstr("\"skipping mlockall() as it is disabled\""));

  // Buffered info output is written out on the way out.
  const Outcome buffered = Morwick({"run", "--disable-mlock", "--log-text-info-buffer-size=1Mi",
                                    "-c", "deploy/examples/dev-file-unix-socket.yaml"});
  // The run still ends in an error, and its output is far smaller than the 1 MiB buffer. If the
  // error path did not flush, the line checked next would be lost.
  EXPECT_EQ(buffered.code, 1);
  EXPECT_THAT(buffered.out, HasSubstr("\"skipping mlockall() as it is disabled\""));

  // A flag that cannot be parsed takes the same way out as other errors: code 1, a log line on
  // standard error, and no usage text on standard output.
  const Outcome bad_flag = Morwick({"validate", "--no-such-flag"});
  EXPECT_EQ(bad_flag.code, 1);
  EXPECT_EQ(bad_flag.out, "");
  EXPECT_THAT(bad_flag.err, HasSubstr("\"Exiting due to error\""));
}

TEST(CliTest, HelpListsVisibleFlagsByGroup) {
  const Outcome run = Morwick({"validate", "--help"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, StartsWith("Validate the morwick config for:\n- missing required fields\n"));
  EXPECT_THAT(run.out, HasSubstr("code will be 1.\n\nUsage:\n  morwick validate [flags]\n\n"
                                 "App flags:\n\n  -c, --config string "));
  // Splits the help at the second group's heading, so that a flag can be tied to its group. The
  // assertion has to come first, because substr would throw if the heading were not found.
  const size_t validate = run.out.find("\nValidate flags:\n\n");
  ASSERT_NE(validate, std::string::npos);
  const std::string app_part = run.out.substr(0, validate);
  const std::string validate_part = run.out.substr(validate);
  for (const char* flag :
       {"--config string", "--kubeconfig string", "--talvex-connection-service-account-namespace",
        "-v, --log-level int", "--vmodule pattern=N,...", "--logging-format string",
        "--readiness-probe-port int", "--disable-mlock", "--metrics-port int",
        "--public-server-port int"}) {
    EXPECT_THAT(app_part, HasSubstr(flag));
  }
  EXPECT_THAT(app_part, HasSubstr("(default \"config.yaml\")"));
  EXPECT_THAT(app_part, HasSubstr("(default 8080)"));
  // This flag is expected in both groups, so it is looked for in each part, while --disable-mlock
  // must stay out of the second.
  EXPECT_THAT(validate_part, HasSubstr("--talvex-connection-service-account-namespace"));
  EXPECT_THAT(validate_part, Not(HasSubstr("--disable-mlock")));
  // Searched for in the whole text and not in one part, since a hidden flag may not appear in
  // either group or in a description.
  for (const char* hidden :
       {"--log-flush-frequency", "--log-text-split-stream", "--log-json-info-buffer-size",
        "--feature-gates", "--insecure-print-unredacted"}) {
    EXPECT_THAT(run.out, Not(HasSubstr(hidden)));
  }
}

}  // namespace
}  // namespace morwick::app
