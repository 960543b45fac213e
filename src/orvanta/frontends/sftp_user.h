// The user handler behind an SFTP login: paths below the user's root (or
// below "/uri/<capability>"), files opened as handles, and the tables of
// handles open for writing, so that listing, renaming, removing and
// reopening a file that exists only as a handle behave sensibly.
//
//   auto tables = std::make_shared<OpenFiles>();          // one per node
//   auto handler = SFTPUserHandler::make(make_node, root, "alice",
//                                        convergence, tables, clock);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/frontends/sftp_files.h"
#include "orvanta/frontends/sftp_handler.h"

namespace orvanta::frontends {

using OpenFileList = std::vector<std::shared_ptr<GeneralSFTPFile>>;

// The node-wide table: directory-entry key to the handles open for writing
// there, shared by every user of the node.
struct OpenFiles {
  std::map<Bytes, OpenFileList> by_direntry;
};

// The path's names: "/" trimmed at both ends, "." skipped, ".." dropping
// the last name kept (never above the root). FX_NO_SUCH_FILE when a name is
// not UTF-8.
std::vector<std::string> path_from_string(BytesView path);
// "/" and the names joined by "/".
Bytes path_to_string(const std::vector<std::string>& names);
// The path for log lines, with a capability after "/uri/" as "[CENSORED]".
std::string censored_path(BytesView path);
// The "ls -l" style line of a listing entry; `now` decides whether the
// time of day or the year is shown.
std::string long_name(const std::string& name, const SFTPAttrs& attrs, double now);

// `file` as the server sees it: every answer converted to a status and
// logged after `prefix` (the user and the censored path).
std::shared_ptr<ISFTPFile> answering_file(std::shared_ptr<ISFTPFile> file, std::string prefix);

class SFTPUserHandler final : public ISFTPUserHandler,
                              public std::enable_shared_from_this<SFTPUserHandler> {
 public:
  // Makes the node of a capability (an unknown node for one that cannot be
  // used).
  using NodeFactory = std::function<NodePtr(const Bytes& cap)>;

  static std::shared_ptr<SFTPUserHandler> make(NodeFactory make_node, NodePtr root,
                                               std::string username, Bytes convergence,
                                               std::shared_ptr<OpenFiles> all_open,
                                               platform::clock::Clock& clock,
                                               std::string tempdir = "");

  boost::asio::awaitable<std::shared_ptr<ISFTPFile>> openFile(Bytes path, uint32_t flags,
                                                              SFTPAttrs attrs) override;
  boost::asio::awaitable<void> removeFile(Bytes path) override;
  boost::asio::awaitable<void> renameFile(Bytes from, Bytes to) override;
  boost::asio::awaitable<void> makeDirectory(Bytes path, SFTPAttrs attrs) override;
  boost::asio::awaitable<void> removeDirectory(Bytes path) override;
  boost::asio::awaitable<std::vector<SFTPDirEntry>> openDirectory(Bytes path) override;
  boost::asio::awaitable<SFTPAttrs> getAttrs(Bytes path, bool followLinks) override;
  boost::asio::awaitable<void> setAttrs(Bytes path, SFTPAttrs attrs) override;
  boost::asio::awaitable<Bytes> readLink(Bytes path) override;
  boost::asio::awaitable<void> makeLink(Bytes linkPath, Bytes targetPath) override;
  boost::asio::awaitable<Bytes> realPath(Bytes path) override;
  boost::asio::awaitable<std::optional<Bytes>> extendedRequest(Bytes name, Bytes data) override;
  void logout() override;

  // The client's encoding parameters, for the files this user writes (see
  // GeneralSFTPFile::set_key_encoding).
  void set_key_encoding(immutable::KeyEncoding encoding) { key_encoding_ = encoding; }

  // The handles this user has open for writing, by user path.
  const std::map<Bytes, OpenFileList>& open_files() const { return by_path_; }

 private:
  SFTPUserHandler(NodeFactory make_node, NodePtr root, std::string username, Bytes convergence,
                  std::shared_ptr<OpenFiles> all_open, platform::clock::Clock& clock,
                  std::string tempdir);

  // The node a path starts at and the names below it.
  std::pair<NodePtr, std::vector<std::string>> get_root(const std::vector<std::string>& names);
  // (the node itself, none) for a bare root, else (parent, last name).
  boost::asio::awaitable<std::pair<NodePtr, std::optional<std::string>>> get_parent_or_node(
      const std::vector<std::string>& names);
  // The directory holding the last of `path` (not empty) below `root`, and that name.
  boost::asio::awaitable<std::pair<NodePtr, std::string>> parent_of(NodePtr root,
                                                                    std::vector<std::string> path);

  std::string request(std::string_view op, BytesView path, std::string rest = "") const;
  GeneralSFTPFile::CloseNotify close_notify();
  std::shared_ptr<GeneralSFTPFile> new_file(const Bytes& userpath, uint32_t flags,
                                            GeneralSFTPFile::CloseNotify notify);
  void add_open(const Bytes& userpath, const std::shared_ptr<GeneralSFTPFile>& file);
  void add_open_direntry(const std::optional<Bytes>& direntry,
                         const std::shared_ptr<GeneralSFTPFile>& file);
  void remove_open(const Bytes& userpath, const std::shared_ptr<GeneralSFTPFile>& file);
  // The union of the handles at the entry (node-wide) and the path (this
  // user), in the order they were added; changes neither table.
  OpenFileList lookup_open(const std::optional<Bytes>& direntry, const Bytes& userpath) const;
  boost::asio::awaitable<void> sync_open(const std::optional<Bytes>& direntry,
                                         const Bytes& userpath,
                                         const std::shared_ptr<GeneralSFTPFile>& ignore = nullptr);
  // Moves the handles of the source to the destination; whether any moved.
  boost::asio::awaitable<bool> rename_open(const Bytes& from_userpath, const NodePtr& from_parent,
                                           const std::string& from_name, const Bytes& to_userpath,
                                           const NodePtr& to_parent, const std::string& to_name,
                                           bool overwrite);
  // Abandons the handles at the path or entry; whether there were any.
  boost::asio::awaitable<bool> abandon_open(const std::optional<Bytes>& direntry,
                                            const Bytes& userpath);

  boost::asio::awaitable<std::shared_ptr<ISFTPFile>> do_open(Bytes path, uint32_t flags,
                                                             SFTPAttrs attrs);
  boost::asio::awaitable<std::shared_ptr<ISFTPFile>> make_file(
      const Bytes& userpath, uint32_t flags, const NodePtr& parent,
      const std::optional<std::string>& name, const NodePtr& node, Metadata metadata,
      std::shared_ptr<GeneralSFTPFile> file);
  boost::asio::awaitable<void> do_rename(Bytes from, Bytes to, bool overwrite);
  boost::asio::awaitable<void> do_remove(Bytes path, bool must_be_directory, bool must_be_file);

  NodeFactory make_node_;
  NodePtr root_;
  std::string username_;
  Bytes convergence_;
  std::optional<immutable::KeyEncoding> key_encoding_;
  std::shared_ptr<OpenFiles> all_open_;
  platform::clock::Clock& clock_;
  std::string tempdir_;
  std::map<Bytes, OpenFileList> by_path_;
};

}  // namespace orvanta::frontends
