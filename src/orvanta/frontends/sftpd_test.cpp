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

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command with stdin from /dev/null.
Result run(const std::string& command, const TempDir& tmp) {
  std::string out = (tmp / "cmd.out").string(), err = (tmp / "cmd.err").string();
  int rc = std::system((command + " </dev/null >" + out + " 2>" + err).c_str());
  Result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

std::string keygen(const TempDir& tmp, const std::string& name, const std::string& type) {
  std::string path = (tmp / name).string();
  std::string cmd = "ssh-keygen -q -t " + type + " -N '' -C " + name + " -f " + path;
  EXPECT_EQ(std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()), 0) << cmd;
  return path;
}

// The first two words of a public key file ("type base64").
std::string pubkey_words(const std::string& path) {
  std::string text = read_file(path + ".pub");
  size_t second = text.find(' ');
  size_t end = text.find(' ', second + 1);
  return text.substr(0, end);
}

SFTPError os_error(int err, const std::string& what) {
  uint32_t code = err == ENOENT   ? FX_NO_SUCH_FILE
                  : err == EACCES ? FX_PERMISSION_DENIED
                                  : FX_FAILURE;
  return SFTPError(code, what + ": " + std::strerror(err));
}

SFTPAttrs attrs_of(const struct stat& st) {
  SFTPAttrs a;
  a.size = uint64_t(st.st_size);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.permissions = st.st_mode;
  a.atime = uint32_t(st.st_atime);
  a.mtime = uint32_t(st.st_mtime);
  return a;
}

void apply_attrs(int fd, const std::string& path, const SFTPAttrs& a) {
  if (a.size &&
      (fd >= 0 ? ::ftruncate(fd, off_t(*a.size)) : ::truncate(path.c_str(), off_t(*a.size))) != 0)
    throw os_error(errno, "truncate");
  if (a.permissions && (fd >= 0 ? ::fchmod(fd, *a.permissions & 07777)
                                : ::chmod(path.c_str(), *a.permissions & 07777)) != 0)
    throw os_error(errno, "chmod");
}

class LocalFile final : public ISFTPFile {
 public:
  explicit LocalFile(int fd) : fd_(fd) {}
  ~LocalFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  asio::awaitable<Bytes> readChunk(uint64_t offset, uint32_t length) override {
    Bytes b(length, 0);
    ssize_t n = ::pread(fd_, b.data(), length, off_t(offset));
    if (n < 0) throw os_error(errno, "read");
    if (n == 0) throw SFTPError(FX_EOF, "read at or past end of file");
    b.resize(size_t(n));
    co_return b;
  }
  asio::awaitable<void> writeChunk(uint64_t offset, Bytes data) override {
    // With O_APPEND the kernel writes at the end whatever the offset.
    if (::pwrite(fd_, data.data(), data.size(), off_t(offset)) != ssize_t(data.size()))
      throw os_error(errno, "write");
    co_return;
  }
  asio::awaitable<void> close() override {
    ::close(fd_);
    fd_ = -1;
    co_return;
  }
  asio::awaitable<SFTPAttrs> getAttrs() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw os_error(errno, "fstat");
    co_return attrs_of(st);
  }
  asio::awaitable<void> setAttrs(SFTPAttrs attrs) override {
    apply_attrs(fd_, "", attrs);
    co_return;
  }

 private:
  int fd_;
};

// A user handler over a local directory, standing in for the grid.
class LocalHandler final : public ISFTPUserHandler {
 public:
  LocalHandler(fs::path root, std::atomic<int>* logouts, platform::clock::Clock& clock,
               std::atomic<int>* stalled)
      : root_(std::move(root)), logouts_(logouts), clock_(clock), stalled_(stalled) {}

  asio::awaitable<std::shared_ptr<ISFTPFile>> openFile(Bytes path, uint32_t flags,
                                                       SFTPAttrs) override {
    int oflags = (flags & FXF_READ) && (flags & FXF_WRITE) ? O_RDWR
                 : (flags & FXF_WRITE)                     ? O_WRONLY
                                                           : O_RDONLY;
    if (flags & FXF_CREAT) oflags |= O_CREAT;
    if (flags & FXF_TRUNC) oflags |= O_TRUNC;
    if (flags & FXF_EXCL) oflags |= O_EXCL;
    if (flags & FXF_APPEND) oflags |= O_APPEND;
    int fd = ::open(local(path).c_str(), oflags | O_CLOEXEC, 0644);
    if (fd < 0) throw os_error(errno, "open");
    co_return std::make_shared<LocalFile>(fd);
  }
  asio::awaitable<void> removeFile(Bytes path) override {
    if (::unlink(local(path).c_str()) != 0) throw os_error(errno, "remove");
    co_return;
  }
  asio::awaitable<void> renameFile(Bytes from, Bytes to) override {
    if (fs::exists(local(to)))
      throw SFTPError(FX_PERMISSION_DENIED, "cannot rename to existing path " + normal(to));
    do_rename(from, to);
    co_return;
  }
  asio::awaitable<void> makeDirectory(Bytes path, SFTPAttrs) override {
    if (::mkdir(local(path).c_str(), 0755) != 0) throw os_error(errno, "mkdir");
    co_return;
  }
  asio::awaitable<void> removeDirectory(Bytes path) override {
    if (::rmdir(local(path).c_str()) != 0) throw os_error(errno, "rmdir");
    co_return;
  }
  asio::awaitable<std::vector<SFTPDirEntry>> openDirectory(Bytes path) override {
    std::vector<SFTPDirEntry> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(local(path), ec)) {
      struct stat st;
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      std::string name = e.path().filename().string();
      std::string longname = std::string(S_ISDIR(st.st_mode) ? "drwxr-xr-x" : "-rw-r--r--") +
                             "    1 quarn    quarn    " + std::to_string(st.st_size) +
                             " Jan  1 00:00 " + name;
      entries.push_back({to_bytes(name), to_bytes(longname), attrs_of(st)});
    }
    if (ec) throw os_error(ec.value(), "opendir");
    co_return entries;
  }
  asio::awaitable<SFTPAttrs> getAttrs(Bytes path, bool followLinks) override {
    if (path == "/stall"_b) {
      // A request that is never answered while the test runs.
      ++*stalled_;
      co_await clock_.sleep(3600);
    }
    struct stat st;
    int rc = followLinks ? ::stat(local(path).c_str(), &st) : ::lstat(local(path).c_str(), &st);
    if (rc != 0) throw os_error(errno, "stat");
    co_return attrs_of(st);
  }
  asio::awaitable<void> setAttrs(Bytes path, SFTPAttrs attrs) override {
    apply_attrs(-1, local(path), attrs);
    co_return;
  }
  asio::awaitable<Bytes> readLink(Bytes) override {
    throw SFTPError(FX_OP_UNSUPPORTED, "readLink");
    co_return Bytes();
  }
  asio::awaitable<void> makeLink(Bytes, Bytes) override {
    throw SFTPError(FX_OP_UNSUPPORTED, "makeLink");
    co_return;
  }
  asio::awaitable<Bytes> realPath(Bytes path) override { co_return to_bytes(normal(path)); }
  asio::awaitable<std::optional<Bytes>> extendedRequest(Bytes name, Bytes data) override {
    if (name.as_chars() == platform::ssh::sftp::EXT_POSIX_RENAME) {
      auto paths = platform::ssh::sftp::parse_posix_rename(data);
      do_rename(paths->first, paths->second);
      co_return std::nullopt;
    }
    if (name.as_chars() == platform::ssh::sftp::EXT_STATVFS ||
        name.as_chars() == platform::ssh::sftp::EXT_FSTATVFS) {
      Bytes reply;
      for (uint64_t v : {1024ULL, 1024ULL, 628318530ULL, 314159265ULL, 314159265ULL, 200000000ULL,
                         100000000ULL, 100000000ULL, 6901ULL, 2ULL, 65535ULL})
        platform::ssh::sftp::append_u64(reply, v);
      co_return reply;
    }
    throw SFTPError(FX_OP_UNSUPPORTED, "unsupported request");
  }
  void logout() override { ++*logouts_; }

 private:
  // "/" and the names, with "." dropped and ".." going up but never above
  // the root.
  static std::string normal(const Bytes& path) {
    std::vector<std::string> names;
    std::string p(path.as_chars());
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      std::string part = p.substr(i, j - i);
      i = j + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!names.empty()) names.pop_back();
        continue;
      }
      names.push_back(part);
    }
    std::string out;
    for (const auto& n : names) out += "/" + n;
    return out.empty() ? "/" : out;
  }
  std::string local(const Bytes& path) const { return (root_ / normal(path).substr(1)).string(); }
  void do_rename(const Bytes& from, const Bytes& to) {
    if (::rename(local(from).c_str(), local(to).c_str()) != 0) throw os_error(errno, "rename");
  }

  fs::path root_;
  std::atomic<int>* logouts_;
  platform::clock::Clock& clock_;
  std::atomic<int>* stalled_;
};

// Host and user keys from ssh-keygen, an accounts file, and a server over
// a local directory whose loop runs on its own thread.
class SFTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    host_ = keygen(tmp_, "host", "ed25519");
    alice_ = keygen(tmp_, "alice", "ed25519");
    stranger_ = keygen(tmp_, "stranger", "ed25519");
    write_file(tmp_ / "accounts", "# the test's account\n\nalice " + pubkey_words(alice_) +
                                      " alice@example URI:DIR2:aaaa:bbbb\n");
    write_file(root() / "hello.txt", "hello, world\n");
  }

  void start(double grace_time = 60) {
    platform::ssh::ServerOptions options;
    options.login_grace_time = grace_time;
    server_ = std::make_shared<SFTPServer>(
        clock_, (tmp_ / "accounts").string(), "tcp:0:interface=127.0.0.1", host_ + ".pub", host_,
        [this](const FTPAvatarID& avatar) {
          avatars_.push_back(avatar);
          return std::make_shared<LocalHandler>(root(), &logouts_, clock_, &stalled_);
        },
        options);
    server_->start_service();
    port_ = server_->port();
    loop_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }

  void TearDown() override {
    if (!loop_.joinable()) return;
    std::promise<void> stopped;
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { co_await server_->stop_service(); },
        [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    io_.stop();
    loop_.join();
    server_.reset();
  }

  fs::path root() const { return tmp_ / "root"; }

  std::string ssh_options(const std::string& key) const {
    return " -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
           " -o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR -i " +
           key;
  }
  Result ssh(const std::string& key, const std::string& command) {
    return run("ssh -p " + std::to_string(port_) + ssh_options(key) + " alice@127.0.0.1 " + command,
               tmp_);
  }
  Result sftp_batch(const std::string& key, const std::string& batch) {
    write_file(tmp_ / "batch", batch);
    return run("sftp -b " + (tmp_ / "batch").string() + " -P " + std::to_string(port_) +
                   ssh_options(key) + " alice@127.0.0.1",
               tmp_);
  }
  // Runs a python3 script with paramiko; argv[1] is the port, argv[2] the
  // user key.
  Result paramiko(const std::string& script) {
    write_file(tmp_ / "client.py", script);
    return run("/usr/bin/python3 " + (tmp_ / "client.py").string() + " " + std::to_string(port_) +
                   " " + alice_,
               tmp_);
  }

  TempDir tmp_;
  asio::io_context io_;
  platform::clock::RealClock clock_{io_.get_executor()};
  std::shared_ptr<SFTPServer> server_;
  std::thread loop_;
  uint16_t port_ = 0;
  std::string host_, alice_, stranger_;
  std::vector<FTPAvatarID> avatars_;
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
  EXPECT_NE(r.out.find("628318530"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(tmp_ / "got.txt"), "hello, world\n");
  EXPECT_EQ(read_file(root() / "moved.txt"), "uploaded bytes\n");
  EXPECT_FALSE(fs::exists(root() / "up.txt"));
  ASSERT_EQ(avatars_.size(), 1u);
  EXPECT_EQ(avatars_[0].username, "alice");
  EXPECT_EQ(avatars_[0].rootcap, "URI:DIR2:aaaa:bbbb");
}

TEST_F(SFTPServerTest, SymlinkIsRefusedAndTheSessionGoesOn) {
  start();
  Result r = sftp_batch(alice_, "-ln -s hello.txt link\nls\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Operation unsupported"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("hello.txt"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(root() / "link"));
}

TEST_F(SFTPServerTest, ExecAndShellRequests) {
  start();
  Result df = ssh(alice_, "'df -P -k /'");
  EXPECT_EQ(df.status, 0) << df.err;
  EXPECT_EQ(df.out, kDfText);
  Result ls = ssh(alice_, "ls");
  EXPECT_EQ(ls.status, 1);
  EXPECT_EQ(ls.out, "");
  EXPECT_EQ(ls.err, kRefusalText);
  Result shell = ssh(alice_, "-T");
  EXPECT_EQ(shell.status, 1);
  EXPECT_EQ(shell.err, kRefusalText);
}

TEST_F(SFTPServerTest, UnlistedKeyIsRefused) {
  start();
  Result r = ssh(stranger_, "'df -P -k /'");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_TRUE(avatars_.empty());
}

// python3-paramiko for what OpenSSH's client does not send: plain rename
// onto an existing name, exclusive creation, append, FSETSTAT, malformed
// extension data, password login and raw packets.
constexpr const char* kParamikoPrelude = R"(
import socket, struct, sys, time
import paramiko
port, keyfile = int(sys.argv[1]), sys.argv[2]
key = paramiko.Ed25519Key.from_private_key_file(keyfile)
def connect():
    t = paramiko.Transport(("127.0.0.1", port))
    t.connect(username="alice", pkey=key)
    return t
)";

TEST_F(SFTPServerTest, ParamikoOperations) {
  start();
  write_file(root() / "other.txt", "other\n");
  Result r = paramiko(std::string(kParamikoPrelude) + R"(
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

TEST_F(SFTPServerTest, PasswordLoginIsRefused) {
  start();
  Result r = paramiko(std::string(kParamikoPrelude) + R"(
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
print("authenticated:", t.is_authenticated())
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "password refused; allowed: ['publickey']\n"
            "none refused\n"
            "authenticated: False\n");
}

// Raw packets on an open subsystem channel: unknown and unparseable
// requests are answered and the session goes on; an oversized length ends
// it.
TEST_F(SFTPServerTest, RawMalformedAndOversizedPackets) {
  start();
  Result r = paramiko(std::string(kParamikoPrelude) + R"(
t = connect()
ch = t.open_session()
ch.invoke_subsystem("sftp")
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
  Result r = paramiko(std::string(kParamikoPrelude) + R"(
t = connect()
ch = t.open_session()
ch.invoke_subsystem("sftp")
p = b"\x01\x00\x00\x00\x03"
ch.sendall(struct.pack(">I", len(p)) + p)
for i in range(1000):
    p = struct.pack(">BII", 17, i, 6) + b"/stall"
    ch.sendall(struct.pack(">I", len(p)) + p)
time.sleep(1.5)
print("sent")
)");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stalled_, int(SFTPLimits().max_outstanding));
}

TEST_F(SFTPServerTest, LoginGraceTimeDropsAnIdleConnection) {
  start(0.5);
  Result r = paramiko(std::string(kParamikoPrelude) + R"(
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
  for (int i = 0; i < 100 && logouts_ == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logouts_, 1);
}

// --- the accounts file and the start errors ----------------------------

TEST(Accounts, FileTable) {
  TempDir tmp;
  std::string k1 = pubkey_words(keygen(tmp, "k1", "ed25519"));
  std::string k2 = pubkey_words(keygen(tmp, "k2", "ed25519"));
  std::string password_text =
      "Password-based authentication is not supported; configure key-based authentication "
      "instead.";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: parses
  };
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
      try {
        parse_accounts(c.text, "accounts");
        ADD_FAILURE() << "parsed";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.message().substr(0, c.error.size()), c.error);
      }
      continue;
    }
    Accounts a = parse_accounts(c.text, "accounts");
    ASSERT_EQ(a.rootcaps.size(), 1u);
    EXPECT_EQ(a.rootcaps["alice"], "URI:A");
    ASSERT_EQ(a.pubkeys["alice"].size(), 1u);
    AccountFileChecker checker(a);
    auto key1 = platform::ssh::Key::parse_public("ssh-ed25519", k1.substr(k1.find(' ') + 1));
    auto key2 = platform::ssh::Key::parse_public("ssh-ed25519", k2.substr(k2.find(' ') + 1));
    auto avatar = checker.requestAvatarId("alice", key1);
    ASSERT_TRUE(avatar);
    EXPECT_EQ(avatar->rootcap, "URI:A");
    EXPECT_FALSE(checker.requestAvatarId("alice", key2));
    EXPECT_FALSE(checker.requestAvatarId("bob", key1));
  }
}

TEST(Accounts, StartErrors) {
  TempDir tmp;
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  std::string host = keygen(tmp, "host", "ed25519");
  std::string other = keygen(tmp, "other", "ed25519");
  write_file(tmp / "accounts", "alice " + pubkey_words(other) + " URI:A\n");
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
    make((tmp / "accounts").string(), other + ".pub", host);
    ADD_FAILURE() << "started with a mismatched host key pair";
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find("does not match the private key"), std::string::npos) << e.message();
  }
  EXPECT_THROW(make((tmp / "missing").string(), host + ".pub", host), OSError);
  auto server = make((tmp / "accounts").string(), host + ".pub", host);
  EXPECT_EQ(server->name(), "frontend:sftp");
}

}  // namespace
}  // namespace orvanta::frontends
