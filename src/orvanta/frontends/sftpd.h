// The node's SFTP server: SSH with public-key logins from an accounts file,
// whose only service is SFTP version 3.
//
//   auto server = std::make_shared<SFTPServer>(clock, "private/accounts", "tcp:8022",
//                                              pubkey_file, privkey_file, make_handler);
//   server->set_service_parent(client);   // listens when started
//
// The accounts file holds one account a line: the user name, an OpenSSH
// public key (type, base64, optional comment) and the user's root
// capability, separated by white space. Each login gets a user handler from
// the dispatcher; each "sftp" subsystem channel is served by the SFTP
// protocol over that handler. A shell or any command but "df -P -k /" is
// refused with a message and exit status 1.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/frontends/sftp_handler.h"
#include "platform/service/service.h"
#include "platform/ssh/server.h"

namespace platform::clock {
class Clock;
}

namespace orvanta::frontends {

// The server was configured without an accounts file.
class NeedRootcapLookupScheme : public Error {
 public:
  NeedRootcapLookupScheme() : Error("must provide an account file") {}
  std::string type_name() const override {
    return "orvanta.frontends.auth.NeedRootcapLookupScheme";
  }
};

// The identity of a logged-in account.
struct FTPAvatarID {
  std::string username;
  std::string rootcap;
};

// The accounts, keyed by account name (UTF-8).
struct Accounts {
  std::map<std::string, std::string> rootcaps;
  std::map<std::string, std::vector<platform::ssh::Key>> pubkeys;
};

// Parses an accounts file's text; a later line for a name replaces an
// earlier one. ValueError "Password-based authentication is not supported;
// configure key-based authentication instead." for a line whose second word
// is not a key type, and a ValueError naming the line for a key that does
// not parse. `source` names the file in messages.
Accounts parse_accounts(std::string_view text, std::string_view source);

// Public-key credentials checked against the accounts file's keys.
class AccountFileChecker {
 public:
  // Reads the file (OSError when it cannot be read).
  explicit AccountFileChecker(const std::string& accountfile);
  explicit AccountFileChecker(Accounts accounts) : accounts_(std::move(accounts)) {}
  // The account when `key` is listed for `username`.
  std::optional<FTPAvatarID> requestAvatarId(const std::string& username,
                                             const platform::ssh::Key& key) const;
  const Accounts& accounts() const { return accounts_; }

 private:
  Accounts accounts_;
};

// Makes the user handler of a login.
using UserHandlerFactory = std::function<std::shared_ptr<ISFTPUserHandler>(const FTPAvatarID&)>;

// Hands out a user handler per successful login.
class Dispatcher {
 public:
  explicit Dispatcher(UserHandlerFactory factory) : factory_(std::move(factory)) {}
  std::shared_ptr<ISFTPUserHandler> requestAvatar(const FTPAvatarID& avatar) const;

 private:
  UserHandlerFactory factory_;
};

// The texts of the session channel's answers.
inline constexpr std::string_view kRefusalText =
    "This server supports only the SFTP protocol. It does not support SCP,\r\n"
    "interactive shell sessions, or commands other than one needed by sshfs.\r\n";
inline constexpr std::string_view kDfCommand = "df -P -k /";
inline constexpr std::string_view kDfText =
    "Filesystem         1024-blocks      Used Available Capacity Mounted on\r\n"
    "quarn                628318530 314159265 314159265      50% /\r\n";

// Limits that bound what one SFTP channel costs.
struct SFTPLimits {
  // Requests being answered at once; beyond it the channel stops reading.
  size_t max_outstanding = 128;
  // Reply bytes queued for the peer, with the data of the READs and WRITEs
  // in progress, beyond which the channel stops reading.
  size_t max_queued_output = 4 * 1024 * 1024;
  // The most a READ answers (a longer request gets a short read).
  uint32_t max_read_length = 256 * 1024;
};

// The SFTP server service, "frontend:sftp".
class SFTPServer : public platform::service::MultiService {
 public:
  // Reads the accounts file and the host keys now: without an accounts
  // file NeedRootcapLookupScheme, and the parse errors above, stop the
  // node's start. Listens on `endpoint` when started.
  SFTPServer(platform::clock::Clock& clock, std::optional<std::string> accountfile,
             std::string endpoint, const std::string& pubkey_file, const std::string& privkey_file,
             UserHandlerFactory factory, platform::ssh::ServerOptions options = {},
             SFTPLimits limits = {});

  // The bound port once started.
  uint16_t port() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvanta::frontends
