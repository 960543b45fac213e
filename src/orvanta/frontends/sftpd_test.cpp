/*
 * Tests the SFTP server end to end by driving it with real client programs over loopback. The
 * fixture makes keys and an accounts file, start() runs the server on a loop thread, and the test
 * thread launches ssh, sftp or a paramiko script as a child process through run(). Tests then
 * compare the exit status, the captured output, the files under root() and what the login factory
 * and handler recorded in the fixture. TearDown stops the service on its own loop before joining
 * the thread. The Accounts tests at the end need no running loop: they parse account texts and
 * construct servers without starting them.
 */
#include "orvanta/frontends/sftpd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "orvanta/frontends/sftp_test_support.h"
#include "platform/clock/clock.h"
#include "platform/ssh/sftp_codec.h"
#include "platform/testing/temp_dir.h"

// GCC 12 misreads the frame allocation of coroutine lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::frontends {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace platform::literals;
using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::write_file;
using testing::keygen;
using testing::pubkey_words;

struct Result {
  // Stays -1 unless the command exits by itself, so a client killed by a signal can't be taken for
  // exit status 0.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command with stdin from /dev/null.
Result run(const std::string& command, const TempDir& tmp) {
  // The same two files are overwritten by each run, so commands that share a TempDir must not
  // overlap. The results are read back into strings before returning, which lets a test keep
  // several Results side by side.
  std::string out = (tmp / "cmd.out").string(), err = (tmp / "cmd.err").string();
  int rc = std::system((command + " </dev/null >" + out + " 2>" + err).c_str());
  Result r;
  // std::system gives a wait status, not an exit code: an exit with 1 has to be unpacked by
  // WEXITSTATUS, and that macro is meaningful only when WIFEXITED holds.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// What every paramiko script starts with: the port and the key from argv,
// connect() for a logged-in transport and sftp_channel() for a transport
// with an sftp subsystem channel on it.
constexpr const char* kParamikoPrelude = R"(
import socket, struct, sys, time
import paramiko
port, keyfile = int(sys.argv[1]), sys.argv[2]
key = paramiko.Ed25519Key.from_private_key_file(keyfile)
def connect():
    t = paramiko.Transport(("127.0.0.1", port))
    t.connect(username="alice", pkey=key)
    return t
def sftp_channel():
    t = connect()
    ch = t.open_session()
    ch.invoke_subsystem("sftp")
    return t, ch
)";

// Host and user keys from ssh-keygen, an accounts file, and a server over
// a local directory whose loop runs on its own thread.
class SFTPServerTest : public ::testing::Test {
 protected:
  // Prepares files and keys but starts no server, so each test can add files or choose a grace
  // time before it calls start().
  void SetUp() override {
    fs::create_directories(root());
    host_ = keygen(tmp_.path(), "host", "ed25519");
    alice_ = keygen(tmp_.path(), "alice", "ed25519");
    stranger_ = keygen(tmp_.path(), "stranger", "ed25519");
    // The comment and the blank line check that the parser skips them, and "alice@example" that a
    // key comment is not taken for the root capability. The stranger's key is left out of the file
    // on purpose of UnlistedKeyIsRefused.
    write_file(tmp_ / "accounts", "# the test's account\n\nalice " + pubkey_words(alice_) +
                                      " alice@example URI:DIR2:aaaa:bbbb\n");
    write_file(root() / "hello.txt", "hello, world\n");
  }

  // Must be called once per test, before any client is run. Port 0 lets the system pick a free
  // port, so parallel test runs don't collide; `grace_time` is in seconds.
  void start(double grace_time = 60) {
    platform::ssh::ServerOptions options;
    options.login_grace_time = grace_time;
    server_ = std::make_shared<SFTPServer>(
        clock_, (tmp_ / "accounts").string(), "tcp:0:interface=127.0.0.1", host_ + ".pub", host_,
        [this](const FTPAvatarID& avatar) {
          // Runs once the login is accepted, so the length of avatars_ tells how many logins got
          // as far as a handler. The handler made next holds pointers into the fixture, which
          // therefore has to outlive it.
          avatars_.push_back(avatar);
          return std::make_shared<testing::LocalHandler>(root(), clock_, &logouts_, &stalled_);
        },
        options);
    // Starting and reading the port happen before the loop thread exists, so neither can run at
    // the same time as the server's own handlers.
    server_->start_service();
    port_ = server_->port();
    loop_ = std::thread([this] {
      // Keeps run() from returning while no work is pending, for instance between two clients.
      // Because of it the loop ends only through io_.stop().
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }

  void TearDown() override {
    // A test that never called start() has no thread to stop; waiting for stop_service() would
    // then block for good, as nothing runs the loop.
    if (!loop_.joinable()) return;
    std::promise<void> stopped;
    // The service is stopped on the loop thread, where its connections live, while this thread
    // waits. The completion handler sets the promise even when stop_service() throws, so the wait
    // can't hang on an error; `stopped` is captured by reference and stays alive because of that
    // wait.
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { co_await server_->stop_service(); },
        [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    // The loop may stop only after the service has finished, since stop_service() needs it to make
    // progress. The join must come before the fixture is destroyed, as destroying a joinable
    // std::thread terminates the process, and before the reset, so that no handler is still using
    // the server.
    io_.stop();
    loop_.join();
    server_.reset();
  }

  fs::path root() const { return tmp_ / "root"; }

  // Cuts the clients off from the machine's own setup. No config file is read, the freshly made
  // host key is accepted, and IdentitiesOnly keeps agent keys from logging in instead of `key`.
  // BatchMode turns a password prompt into a failure rather than a hang. LogLevel=ERROR drops the
  // "Permanently added" notice, which would break the exact comparison of stderr in
  // ExecAndShellRequests.
  std::string ssh_options(const std::string& key) const {
    return " -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
           " -o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR -i " +
           key;
  }
  // `command` is pasted unquoted into a local shell line, so a command with spaces needs quotes of
  // its own. ssh passes on the remote exit status and uses 255 for its own failures.
  Result ssh(const std::string& key, const std::string& command) {
    return run("ssh -p " + std::to_string(port_) + ssh_options(key) + " alice@127.0.0.1 " + command,
               tmp_);
  }
  // With -b, sftp gives up at the first failing command and exits nonzero, so status 0 means the
  // whole batch worked, apart from lines that start with "-". `options` are placed before the
  // host.
  Result sftp_batch(const std::string& key, const std::string& batch,
                    const std::string& options = "") {
    write_file(tmp_ / "batch", batch);
    return run("sftp -b " + (tmp_ / "batch").string() + " -P " + std::to_string(port_) +
                   ssh_options(key) + " " + options + " alice@127.0.0.1",
               tmp_);
  }
  // Runs a python3 script with paramiko (for what OpenSSH's client does not
  // send: plain rename onto an existing name, exclusive creation, append,
  // FSETSTAT, malformed extension data, password login and raw packets)
  // after the prelude; argv[1] is the port, argv[2] the user key.
  Result paramiko(const std::string& script) {
    // The script is written to a file because it holds both kinds of quotes and would not survive
    // the shell line that run() builds.
    write_file(tmp_ / "client.py", std::string(kParamikoPrelude) + script);
    return run("/usr/bin/python3 " + (tmp_ / "client.py").string() + " " + std::to_string(port_) +
                   " " + alice_,
               tmp_);
  }

  // Order matters here: clock_ takes its executor from io_ while being constructed, so io_ has to
  // be declared first. Members are destroyed in reverse, which also leaves tmp_ until last.
  TempDir tmp_;
  asio::io_context io_;
  platform::clock::RealClock clock_{io_.get_executor()};
  std::shared_ptr<SFTPServer> server_;
  std::thread loop_;
  uint16_t port_ = 0;
  std::string host_, alice_, stranger_;
  std::vector<FTPAvatarID> avatars_;
  // Atomic because tests poll these counters while the loop thread is still running the handlers.
  std::atomic<int> logouts_{0};
  std::atomic<int> stalled_{0};
};

TEST_F(SFTPServerTest, OpenSSHSftpBatch) {
  start();
  write_file(tmp_ / "up.txt", "uploaded bytes\n");
  std::string local = tmp_.str();
  Result r = sftp_batch(alice_,
                        "pwd\n"
                        "put " +
                            local +
                            "/up.txt up.txt\n"
                            "get hello.txt " +
                            local +
                            "/got.txt\n"
                            "rename up.txt moved.txt\n"
                            "mkdir sub\n"
                            "ls -l\n"
                            "df\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Remote working directory: /"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("moved.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sub"), std::string::npos) << r.out;
  // This number is not in the batch, so it must have come from the server. The block size reported
  // is 1024, and sftp prints KiB, so the total shows up unscaled.
  EXPECT_NE(r.out.find("628318530"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(tmp_ / "got.txt"), "hello, world\n");
  EXPECT_EQ(read_file(root() / "moved.txt"), "uploaded bytes\n");
  EXPECT_FALSE(fs::exists(root() / "up.txt"));
  // A single sftp run makes a single login. The capability checked below is the last word of the
  // accounts line, with the key comment skipped.
  ASSERT_EQ(avatars_.size(), 1u);
  EXPECT_EQ(avatars_[0].username, "alice");
  EXPECT_EQ(avatars_[0].rootcap, "URI:DIR2:aaaa:bbbb");
}

// A client that renews the session keys every 256 KiB: the transfers
// carry on across each key exchange, with queued output waiting for it.
TEST_F(SFTPServerTest, TransfersGoOnAcrossKeyExchanges) {
  start();
  std::string data;
  // Counting up ("0,1,2,...") keeps the text from repeating, so a lost, doubled or swapped block
  // shows up in the comparison. It grows to 6 MiB, which at 256 KiB a key makes about 24 exchanges
  // in each direction.
  for (int i = 0; data.size() < (6 << 20); ++i) data += std::to_string(i) + ",";
  write_file(tmp_ / "big.txt", data);
  std::string local = tmp_.str();
  Result r =
      sftp_batch(alice_, "put " + local + "/big.txt big.txt\nget big.txt " + local + "/back.txt\n",
                 "-o RekeyLimit=256K");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 6 MiB.
  EXPECT_TRUE(read_file(root() / "big.txt") == data);
  EXPECT_TRUE(read_file(tmp_ / "back.txt") == data);
}

TEST_F(SFTPServerTest, SymlinkIsRefusedAndTheSessionGoesOn) {
  start();
  // The leading "-" lets the batch go on after the failed ln. Status 0 then shows that the channel
  // still answered the ls that follows.
  Result r = sftp_batch(alice_, "-ln -s hello.txt link\nls\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The client's wording for SFTP status 8, so the refusal came as a normal reply and not as a
  // dropped connection.
  EXPECT_NE(r.err.find("Operation unsupported"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("hello.txt"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(root() / "link"));
}

TEST_F(SFTPServerTest, ExecAndShellRequests) {
  start();
  // The inner quotes survive the local shell and keep the command one word, which has to match
  // kDfCommand.
  Result df = ssh(alice_, "'df -P -k /'");
  EXPECT_EQ(df.status, 0) << df.err;
  // No terminal is allocated, so the CRLF line ends arrive unchanged and the text can be compared
  // byte for byte.
  EXPECT_EQ(df.out, kDfText);
  Result ls = ssh(alice_, "ls");
  EXPECT_EQ(ls.status, 1);
  EXPECT_EQ(ls.out, "");
  EXPECT_EQ(ls.err, kRefusalText);
  // "-T" lands where the command would be, but ssh reads it as an option. With no command left it
  // asks for a shell, without a terminal, so the refusal still arrives on stderr.
  Result shell = ssh(alice_, "-T");
  EXPECT_EQ(shell.status, 1);
  EXPECT_EQ(shell.err, kRefusalText);
}

TEST_F(SFTPServerTest, UnlistedKeyIsRefused) {
  start();
  Result r = ssh(stranger_, "'df -P -k /'");
  // 255 is ssh's own failure code; a refused command after a successful login would give 1. The
  // empty avatars_ confirms that no handler was made for the stranger.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_TRUE(avatars_.empty());
}

TEST_F(SFTPServerTest, ParamikoOperations) {
  start();
  write_file(root() / "other.txt", "other\n");
  // The steps build on each other. The refused rename has to leave both files in place, or
  // posix_rename would have nothing to move over other.txt. new.txt is then created exclusively
  // with "one", appended to give "onetwo", and cut to 2 bytes, which is the size that fsetstat
  // reports.
  Result r = paramiko(R"(
t = connect()
s = paramiko.SFTPClient.from_transport(t)
try:
    s.rename("hello.txt", "other.txt")
    print("rename replaced")
except IOError as e:
    print("rename refused:", e)
s.posix_rename("hello.txt", "other.txt")
print("posix:", s.open("other.txt").read().decode().strip())
f = s.open("new.txt", "wx"); f.write(b"one"); f.close()
try:
    s.open("new.txt", "wx")
    print("excl reopened")
except IOError as e:
    print("excl refused")
f = s.open("new.txt", "a"); f.write(b"two"); f.close()
print("append:", s.open("new.txt").read().decode())
f = s.open("new.txt", "r+"); f.truncate(2); f.chmod(0o600); f.close()
st = s.stat("new.txt")
print("fsetstat:", st.st_size, oct(st.st_mode & 0o777))
for data in (b"", b"\x00\x00\x00\x05/a", b"\x00\x00\x00\x01a\x00\x00\x00\x01bX"):
    try:
        s._request(paramiko.sftp.CMD_EXTENDED, "posix-rename@openssh.com", data)
        print("malformed accepted")
    except IOError as e:
        print("malformed:", e)
t_, msg = s._request(paramiko.sftp.CMD_EXTENDED, "statvfs@openssh.com", "/")
print("statvfs:", struct.unpack(">11Q", msg.get_remainder()))
print("after:", sorted(s.listdir(".")))
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // paramiko turns a permission-denied status into errno 13 and shows other failures by their
  // message alone, hence the two styles of error. Unpacking ">11Q" fails unless the statvfs reply
  // is exactly 88 bytes. The last line lacks hello.txt because it became other.txt.
  EXPECT_EQ(r.out,
            "rename refused: [Errno 13] cannot rename to existing path /other.txt\n"
            "posix: hello, world\n"
            "excl refused\n"
            "append: onetwo\n"
            "fsetstat: 2 0o600\n"
            "malformed: could not parse posix-rename@openssh.com request\n"
            "malformed: could not parse posix-rename@openssh.com request\n"
            "malformed: could not parse posix-rename@openssh.com request\n"
            "statvfs: (1024, 1024, 628318530, 314159265, 314159265, 200000000, 100000000, "
            "100000000, 6901, 2, 65535)\n"
            "after: ['new.txt', 'other.txt']\n");
}

// Replies are sent in pieces that the peer's window and packet size cut at
// any point: short replies (headers, small reads) and long ones, pipelined,
// through a window smaller than a reply, arrive whole and in order.
TEST_F(SFTPServerTest, PipelinedRepliesThroughASmallWindow) {
  start();
  std::string data;
  for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i * 7919) + ";";
  write_file(root() / "data.bin", data);
  // The expected bytes are read straight from disk, past the server. Span lengths cycle through 1,
  // 13, 4999, 32768 and 100, or 37881 bytes a round, so 1 MiB takes 139 spans. Mixing tiny and
  // large replies makes packet borders fall inside headers as well as data.
  Result r = paramiko("want = open('" + (root() / "data.bin").string() + "', 'rb').read()" + R"(
t = connect()
s = paramiko.SFTPClient.from_transport(t, window_size=7000, max_packet_size=1500)
size = s.stat("data.bin").st_size
spans, at, k = [], 0, 0
while at < size:
    n = min((1, 13, 4999, 32768, 100)[k % 5], size - at)
    spans.append((at, n)); at += n; k += 1
got = b"".join(s.open("data.bin").readv(spans))
print(got == want)
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "True\n");
}

TEST_F(SFTPServerTest, OnlyAVerifiedListedKeyLogsIn) {
  start();
  // Uses a bare transport instead of connect() so that all attempts share one connection. The good
  // key comes last: its success shows that the failures before it neither logged the user in nor
  // shut the connection.
  Result r = paramiko(R"(
t = paramiko.Transport(("127.0.0.1", port))
t.start_client()
try:
    t.auth_password("alice", "secret")
    print("password accepted")
except paramiko.AuthenticationException as e:
    print("password refused; allowed:", getattr(e, "allowed_types", None))
try:
    t.auth_none("alice")
    print("none accepted")
except paramiko.AuthenticationException:
    print("none refused")
# The listed key, with a signature over other data than the session's.
# libssh drops such a request without an answer, so the client gives up
# on its own.
t.auth_timeout = 3
class WrongSignature(paramiko.Ed25519Key):
    def sign_ssh_data(self, data, algorithm=None):
        return super().sign_ssh_data(b"not the session data", algorithm)
try:
    t.auth_publickey("alice", WrongSignature.from_private_key_file(keyfile))
    print("wrong signature accepted")
except paramiko.AuthenticationException:
    print("wrong signature refused")
print("authenticated:", t.is_authenticated())
t.auth_publickey("alice", key)
print("authenticated:", t.is_authenticated())
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "password refused; allowed: ['publickey']\n"
            "none refused\n"
            "wrong signature refused\n"
            "authenticated: False\n"
            "authenticated: True\n");
}

TEST_F(SFTPServerTest, OtherSubsystemsAndForwardingAreRefused) {
  start();
  // One connection carries all the attempts, so each refusal must leave it usable for the sftp
  // channel at the end. INIT is sent as length 5 (one type byte and a four-byte version), type 1,
  // version 3. Since got[4] is the byte after the reply's length, 2 there means VERSION.
  Result r = paramiko(R"(
t = connect()
ch = t.open_session()
try:
    ch.invoke_subsystem("scp")
    print("scp subsystem accepted")
except paramiko.SSHException:
    print("scp subsystem refused")
try:
    t.open_channel("direct-tcpip", ("127.0.0.1", port), ("127.0.0.1", 1))
    print("direct-tcpip accepted")
except paramiko.ChannelException:
    print("direct-tcpip refused")
try:
    t.request_port_forward("127.0.0.1", 0)
    print("port forward accepted")
except paramiko.SSHException:
    print("port forward refused")
ch = t.open_session()
ch.invoke_subsystem("sftp")
print("sftp subsystem accepted")
# End of input after INIT: the VERSION comes back, then end of output.
ch.sendall(struct.pack(">IBI", 5, 1, 3))
ch.shutdown_write()
ch.settimeout(10)
got = b""
while True:
    d = ch.recv(1000)
    if not d:
        break
    got += d
print("reply then end:", got[4], ch.eof_received)
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "scp subsystem refused\n"
            "direct-tcpip refused\n"
            "port forward refused\n"
            "sftp subsystem accepted\n"
            "reply then end: 2 True\n");
}

// Raw packets on an open subsystem channel: unknown and unparseable
// requests are answered and the session goes on; an oversized length ends
// it.
TEST_F(SFTPServerTest, RawMalformedAndOversizedPackets) {
  start();
  // send() adds the four-byte length that recv() strips, so b[0] is the packet type and b[1:5] the
  // request id. The first bad STAT claims a 100-byte path but carries 2 bytes; the second has a
  // valid path with "junk" after it. A parser must notice both missing and leftover bytes.
  Result r = paramiko(R"(
t, ch = sftp_channel()
def send(body):
    ch.sendall(struct.pack(">I", len(body)) + body)
def recv():
    n = b""
    while len(n) < 4:
        n += ch.recv(4 - len(n))
    (length,) = struct.unpack(">I", n)
    b = b""
    while len(b) < length:
        b += ch.recv(length - len(b))
    return b
def status(b):
    typ, rid, code = struct.unpack(">BII", b[:9])
    (mlen,) = struct.unpack(">I", b[9:13])
    return typ, rid, code, b[13:13 + mlen].decode()
def s(x):
    return struct.pack(">I", len(x)) + x
send(struct.pack(">BI", 1, 3))
v = recv()
print("version:", v[0], struct.unpack(">I", v[1:5])[0], v.count(b"@openssh.com"))
send(struct.pack(">BI", 99, 7))
print(status(recv()))
send(struct.pack(">BI", 17, 8) + struct.pack(">I", 100) + b"/x")
print(status(recv()))
send(struct.pack(">BI", 17, 9) + s(b"/hello.txt") + b"junk")
print(status(recv()))
send(struct.pack(">BI", 16, 10) + s(b"/a/../b"))
b = recv()
print("realpath:", b[0], struct.unpack(">I", b[1:5])[0], b[9:].split(b"\x00")[3])
send(struct.pack(">BI", 3, 11) + s(b"/big") + struct.pack(">II", 0x1b, 0))
h = recv()[9:]
send(struct.pack(">BI", 6, 12) + s(h) + struct.pack(">Q", 0) + s(b"x" * 200000))
send(struct.pack(">BI", 6, 13) + s(h) + struct.pack(">Q", 200000) + s(b"y" * 200000))
print(status(recv())[:3], status(recv())[:3])
send(struct.pack(">BI", 5, 14) + s(h) + struct.pack(">QI", 0, 100 << 20))
b = recv()
print("read capped:", b[0], len(b) - 9)
ch.sendall(struct.pack(">I", 0x7fffffff) + b"\x03")
ch.settimeout(10)
data = ch.recv(100)
print("after oversized:", data, ch.exit_status_ready() or ch.eof_received)
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // 101 is a STATUS reply, with code 8 for unsupported and 5 for a bad message. In the realpath
  // reply the name starts after nine bytes as 00 00 00 02 "/b", so splitting at zero bytes leaves
  // the length byte and the path in piece 3. The two writes make a file of 400000 bytes, so the
  // 262144 returned for a 100 MiB read is max_read_length and not the end of the file.
  EXPECT_EQ(r.out,
            "version: 2 3 3\n"
            "(101, 7, 8, 'unsupported request type 99')\n"
            "(101, 8, 5, 'could not parse request')\n"
            "(101, 9, 5, 'could not parse request')\n"
            "realpath: 104 10 b'\\x02/b'\n"
            "(101, 12, 0) (101, 13, 0)\n"
            "read capped: 103 262144\n"
            "after oversized: b'' True\n");
}

// A client that sends far more requests than are answered: the channel
// stops reading at the limit of outstanding requests.
TEST_F(SFTPServerTest, OutstandingRequestsAreBounded) {
  start();
  // run() blocks until the script exits, so the client gets a thread of its own while this one
  // watches stalled_. Its 1000 requests are STATs of "/stall" with a path length of 6.
  auto client = std::async(std::launch::async, [this] {
    return paramiko(R"(
import os
t, ch = sftp_channel()
p = b"\x01\x00\x00\x00\x03"
ch.sendall(struct.pack(">I", len(p)) + p)
for i in range(1000):
    p = struct.pack(">BII", 17, i, 6) + b"/stall"
    ch.sendall(struct.pack(">I", len(p)) + p)
# The connection stays open until the test has seen the server stop.
for _ in range(2400):
    if os.path.exists("release"):
        break
    time.sleep(0.05)
print("sent")
)");
  });
  // start() passes no SFTPLimits, so the server runs with these same defaults: 128 requests.
  const int limit = int(SFTPLimits().max_outstanding);
  // Bounds the wait so that a server that takes too few requests fails the comparison below
  // instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (stalled_ < limit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Time for requests past the limit to arrive, were they read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  write_file(tmp_ / "release", "");
  Result r = client.get();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Equality catches both errors: fewer than 128 means the channel stopped early, more means it
  // went on reading past the limit.
  EXPECT_EQ(stalled_, limit);
}

TEST_F(SFTPServerTest, LoginGraceTimeDropsAnIdleConnection) {
  // Half a second of grace against a client that reads the banner and then sends nothing. The
  // script allows 15 seconds so that a slow machine doesn't fail it; if the server never closes,
  // the 20-second socket timeout raises and the script exits nonzero.
  start(0.5);
  Result r = paramiko(R"(
c = socket.create_connection(("127.0.0.1", port))
c.settimeout(20)
banner = c.recv(100)
start = time.time()
rest = b""
while True:
    d = c.recv(1000)
    if not d:
        break
print("banner:", banner.startswith(b"SSH-2.0-"), "closed in time:", time.time() - start < 15)
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "banner: True closed in time: True\n");
}

TEST_F(SFTPServerTest, LogoutReachesTheHandler) {
  start();
  ASSERT_EQ(sftp_batch(alice_, "pwd\n").status, 0);
  // The client can exit before the server has noticed the disconnect, so the count is polled for
  // up to 100 x 20 ms = 2 seconds.
  for (int i = 0; i < 100 && logouts_ == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logouts_, 1);
}

// --- the accounts file and the start errors ----------------------------

TEST(Accounts, FileTable) {
  TempDir tmp;
  std::string k1 = pubkey_words(keygen(tmp.path(), "k1", "ed25519"));
  std::string k2 = pubkey_words(keygen(tmp.path(), "k2", "ed25519"));
  std::string password_text =
      "Password-based authentication is not supported; configure key-based authentication "
      "instead.";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: parses
  };
  // The cases that parse are all built to end in the same state, alice with k1 and URI:A, so one
  // block of checks serves them all. In the bad-key case the comment line counts too, which makes
  // bob's line number 2. A name with no second word gets the password message as well.
  std::vector<Case> cases = {
      {"comments and blank lines", "# c\n\n   \n  # indented\nalice " + k1 + " URI:A\n", ""},
      {"comment after the key", "alice " + k1 + " a comment here URI:A\n", ""},
      {"later line replaces", "alice " + k2 + " URI:B\nalice " + k1 + " URI:A\n", ""},
      {"password line", "bob secret URI:A\n", password_text},
      {"name alone", "bob\n", password_text},
      {"key that does not parse", "# c\nbob ssh-ed25519 AAAAnotakey URI:A\n",
       "line 2 of the accounts file accounts has a public key that does not parse"},
      {"no root capability", "bob " + k1 + "\n", "line 1 of the accounts file accounts needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.error.empty()) {
      // The expected text is compared as a prefix, so a case may give just the start of a longer
      // message.
      try {
        parse_accounts(c.text, "accounts");
        ADD_FAILURE() << "parsed";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.message().substr(0, c.error.size()), c.error);
      }
      continue;
    }
    Accounts a = parse_accounts(c.text, "accounts");
    // Has to come before the lookups below: operator[] on a map adds an empty entry for a missing
    // name.
    ASSERT_EQ(a.rootcaps.size(), 1u);
    EXPECT_EQ(a.rootcaps["alice"], "URI:A");
    // In the "later line replaces" case, one key here means that k2 was dropped and not kept
    // beside k1.
    ASSERT_EQ(a.pubkeys["alice"].size(), 1u);
    AccountFileChecker checker(a);
    // The text from pubkey_words is the key type, a space and the base64 part; parse_public takes
    // the last without the type.
    auto key1 = platform::ssh::Key::parse_public("ssh-ed25519", k1.substr(k1.find(' ') + 1));
    auto key2 = platform::ssh::Key::parse_public("ssh-ed25519", k2.substr(k2.find(' ') + 1));
    auto avatar = checker.requestAvatarId("alice", key1);
    ASSERT_TRUE(avatar);
    EXPECT_EQ(avatar->rootcap, "URI:A");
    // Covers both ways to miss: a known name with an unlisted key, and a listed key under an
    // unknown name.
    EXPECT_FALSE(checker.requestAvatarId("alice", key2));
    EXPECT_FALSE(checker.requestAvatarId("bob", key1));
  }
}

TEST(Accounts, StartErrors) {
  TempDir tmp;
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  std::string host = keygen(tmp.path(), "host", "ed25519");
  std::string other = keygen(tmp.path(), "other", "ed25519");
  write_file(tmp / "accounts", "alice " + pubkey_words(other) + " URI:A\n");
  // Building the server is enough to raise these errors, so nothing is started and `io` is never
  // run. The empty factory is never called, as nobody can log in.
  auto make = [&](std::optional<std::string> accounts, std::string pub, std::string priv) {
    return std::make_shared<SFTPServer>(clock, accounts, "tcp:0:interface=127.0.0.1", pub, priv,
                                        UserHandlerFactory());
  };
  try {
    make(std::nullopt, host + ".pub", host);
    ADD_FAILURE() << "started without an accounts file";
  } catch (const NeedRootcapLookupScheme& e) {
    EXPECT_EQ(e.message(), "must provide an account file");
  }
  try {
    // Both files hold valid keys, but from different pairs, so the pair check is what has to
    // reject them.
    make((tmp / "accounts").string(), other + ".pub", host);
    ADD_FAILURE() << "started with a mismatched host key pair";
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find("does not match the private key"), std::string::npos) << e.message();
  }
  EXPECT_THROW(make((tmp / "missing").string(), host + ".pub", host), OSError);
  // The same inputs with nothing wrong must construct, which shows that the failures above came
  // from the one argument changed in each.
  auto server = make((tmp / "accounts").string(), host + ".pub", host);
  EXPECT_EQ(server->name(), "frontend:sftp");
}

}  // namespace
}  // namespace orvanta::frontends
