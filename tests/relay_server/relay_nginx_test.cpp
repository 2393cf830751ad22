// The README's nginx block, as an operator would install it, in front of a
// relay that trusts it: nginx checks it (`nginx -t`), then players from
// different addresses join through it, each counted as itself. nginx runs
// from a folder of the test's own, on loopback ports, with a configuration
// of its own; the machine's nginx is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "relay_server/relay_server_fixture.hpp"
#include "support/loopback_port.hpp"

extern char** environ;

namespace corvessa::relay_test {
namespace {

const std::filesystem::path NGINX = "/usr/sbin/nginx";

// The first ```nginx block of the README, as it stands there.
Result<std::string> readme_nginx_block() {
  const std::string readme = read_text(std::filesystem::path(CORVESSA_SOURCE_DIR) / "README.md");
  const std::string open = "```nginx\n";
  const auto begin = readme.find(open);
  if (begin == std::string::npos) return fail("README.md has no ```nginx block");
  const auto end = readme.find("\n```", begin + open.size());
  if (end == std::string::npos) return fail("README.md's ```nginx block does not end");
  return readme.substr(begin + open.size(), end + 1 - begin - open.size());
}

// `text` with `from` replaced by `to`, which must be there exactly once: a
// README block that changed shape fails here instead of being tested half.
Result<std::string> replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    return fail("the README's nginx block no longer has exactly one '" + from + "'");
  }
  return text.replace(at, from.size(), to);
}

struct Ran {
  int status = -1;
  std::string err;
};

// nginx with the folder as its prefix and the configuration there; standard
// error goes to a file beside it.
class Nginx {
 public:
  Nginx(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~Nginx() { stop(); }

  Ran test() {
    const pid_t pid = spawn({"-t"}, folder_ / "test.err");
    int status = -1;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(folder_ / "test.err")};
  }

  void start() { pid_ = spawn({"-g", "daemon off;"}, folder_ / "nginx.err"); }

  std::string errors() const { return read_text(folder_ / "nginx.err"); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t spawn(std::vector<std::string> extra, const std::filesystem::path& err) {
    std::vector<std::string> args = {NGINX.string(), "-e", "stderr", "-p", folder_.string() + "/", "-c",
                                     (folder_ / "nginx.conf").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(failed, 0) << "cannot start nginx";
    return failed == 0 ? pid : -1;
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

class RelayBehindNginx : public RelayServerTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(NGINX)) {
      GTEST_SKIP() << "nginx is not installed (" << NGINX << "; Debian's nginx-light, see scripts/install-deps.sh)";
    }
  }

  // The README's block made to serve on a loopback port with the test's
  // certificate, in front of the relay, inside a configuration of the
  // test's own that keeps every file nginx writes in the folder.
  void configure(std::uint16_t relay_port) {
    const auto files = testing::make_test_certificate(folder_.path());
    ASSERT_TRUE(files.ok()) << files.error();
    certificate_ = files->certificate;
    port_ = testing::free_loopback_port();
    auto block = readme_nginx_block();
    ASSERT_TRUE(block.ok()) << block.error();
    const std::pair<std::string, std::string> changes[] = {
        {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port_) + " ssl;"},
        {"/etc/letsencrypt/live/relay.example.org/fullchain.pem", files->certificate.string()},
        {"/etc/letsencrypt/live/relay.example.org/privkey.pem", files->key.string()},
        {"proxy_pass http://127.0.0.1:7710;", "proxy_pass http://127.0.0.1:" + std::to_string(relay_port) + ";"},
    };
    std::string site = *block;
    for (const auto& [from, to] : changes) {
      auto changed = replaced(site, from, to);
      ASSERT_TRUE(changed.ok()) << changed.error();
      site = *changed;
    }
    const std::string dir = folder_.path().string();
    std::ofstream(folder_.path() / "corvessa-relay.conf") << site;
    std::ofstream(folder_.path() / "nginx.conf")
        << "pid " << dir << "/nginx.pid;\n"
        << "lock_file " << dir << "/nginx.lock;\n"
        << "error_log stderr;\n"
        << "worker_processes 1;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "    access_log off;\n"
        << "    client_body_temp_path " << dir << "/body;\n"
        << "    proxy_temp_path " << dir << "/proxy;\n"
        << "    fastcgi_temp_path " << dir << "/fastcgi;\n"
        << "    uwsgi_temp_path " << dir << "/uwsgi;\n"
        << "    scgi_temp_path " << dir << "/scgi;\n"
        << "    include " << dir << "/corvessa-relay.conf;\n"
        << "}\n";
  }

  // Through nginx, from `address`.
  ClientOptions through(const std::string& address) const {
    ClientOptions options = from(address);
    options.trusted_certificate = certificate_;
    return options;
  }

  ScratchFolder folder_;
  std::filesystem::path certificate_;
  std::uint16_t port_ = 0;
};

TEST_F(RelayBehindNginx, TheReadmesBlockPassesNginxsOwnCheck) {
  start();
  configure(server_->port());
  Nginx nginx(folder_.path());
  const Ran checked = nginx.test();
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.err.find("test is successful"), std::string::npos) << checked.err;
}

// One seat a room per client: through a proxy the relay trusts, players
// from two addresses both get in, a second seat of one of them is refused,
// and the log names that player's own address, not the proxy's.
TEST_F(RelayBehindNginx, PlayersJoinThroughItEachCountedAsItself) {
  RelayConfig config = test_config();
  config.max_seats_per_address = 1;
  config.trusted_proxies = relay_core::parse_ip_networks("127.0.0.1/32").value();
  start(config);
  configure(server_->port());
  Nginx nginx(folder_.path());
  nginx.start();
  // nginx is ready once it answers through to the relay.
  Result<testing::HttpReply> ready = fail("not asked");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    std::this_thread::sleep_for(50ms);
    ready = testing::http_get(port_, "/healthz", through("127.0.0.4"));
  } while (!ready.ok() && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(ready.ok()) << ready.error() << "\nnginx said: " << nginx.errors();
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ok");

  auto ann = TestClient::connect(port_, through("127.0.0.2"));
  ASSERT_TRUE(ann.ok()) << ann.error() << "\nnginx said: " << nginx.errors();
  ASSERT_EQ((*ann)->join("lobby", "ann").value(), 0);
  auto bob = TestClient::connect(port_, through("127.0.0.3"));
  ASSERT_TRUE(bob.ok()) << bob.error();
  ASSERT_EQ((*bob)->join("lobby", "bob").value(), 1);
  expect_message(**ann, PeerJoined{1, "bob"});
  expect_message(**bob, PeerJoined{0, "ann"});
  ASSERT_TRUE((*ann)->send(Datagram{1, 6112, 6112, {1, 2, 3}}).ok());
  expect_message(**bob, Datagram{0, 6112, 6112, {1, 2, 3}});

  auto again = TestClient::connect(port_, through("127.0.0.2"));
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE((*again)->send(Hello{1, "lobby", "ann-too"}).ok());
  expect_error_then_close(**again, "too many members from one address", CLOSE_NORMAL);
  EXPECT_TRUE(logged("refused 'ann-too' for room 'lobby' from 127.0.0.2: too many members from one address"))
      << log_text();
  nginx.stop();
  EXPECT_EQ(nginx.errors().find("[emerg]"), std::string::npos) << nginx.errors();
}

}  // namespace
}  // namespace corvessa::relay_test
