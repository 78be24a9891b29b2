// A test disk that passes every call on to the real disk, with the link
// policy the caller chose; a test overrides the one call it acts at.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "installer/disk.h"

namespace tarnwick::installer {

// The public calls go straight to real_. The do hooks that have two forms choose by root: an empty
// root takes the Following call, any other a Root built over the real disk. What the real disk
// calls on itself is dispatched there, so a subclass's override sees only the calls made on this
// object. As real_ is private, an override passes its call on through the method of ForwardingDisk
// that it replaces.
class ForwardingDisk : public Disk {
 public:
  base::Status WriteFollowing(const std::string& path, std::string_view data, mode_t mode, WriteOptions how) override {
    return real_->WriteFollowing(path, data, mode, how);
  }
  base::Result<std::string> PutFollowing(const std::string& path, std::string_view data, mode_t mode,
                                         WriteOptions how, Judged judged) override {
    return real_->PutFollowing(path, data, mode, how, judged);
  }
  // The batch goes over as one call, so a subclass that overrides only WriteFollowing does not see
  // these writes.
  std::vector<base::Status> WriteFollowingTogether(std::span<const FileWrite> writes, WriteOptions how) override {
    return real_->WriteFollowingTogether(writes, how);
  }
  base::Result<base::FileLock> Lock(const std::string& path, std::chrono::milliseconds wait) override {
    return real_->Lock(path, wait);
  }

 protected:
  base::Result<Node> doLook(const std::string& path, const std::string& root) override {
    // The Root is a temporary over real_, not over this object, and is gone when the statement
    // ends.
    return root.empty() ? real_->LookFollowing(path) : Root(*real_, root).Look(path);
  }
  base::Result<std::string> doRead(const std::string& path, size_t maxBytes, const std::string& root) override {
    return root.empty() ? real_->ReadFollowing(path, maxBytes) : Root(*real_, root).Read(path, maxBytes);
  }
  base::Result<bool> doMakeDirs(const std::string& path, mode_t mode, const std::string& root) override {
    return root.empty() ? real_->MakeDirsFollowing(path, mode) : Root(*real_, root).MakeDirs(path, mode);
  }
  base::Result<bool> doMakeDirsSynced(const std::string& path, mode_t mode, const std::string& root) override {
    return root.empty() ? real_->MakeDirsSyncedFollowing(path, mode) : Root(*real_, root).MakeDirsSynced(path, mode);
  }
  // There is no choice of form here: root goes to Root as it came, empty or not.
  base::Status doCopy(const std::string& from, const std::string& to, const std::string& root) override {
    return Root(*real_, root).Copy(from, to);
  }
  base::Status doRemove(const std::string& path, const std::string& root) override {
    return root.empty() ? real_->RemoveFollowing(path) : Root(*real_, root).Remove(path);
  }
  base::Status doRemoveIfHolds(const std::string& path, std::string_view sha256, std::string_view bytes,
                               const std::string& root) override {
    return Root(*real_, root).RemoveIfHolds(path, sha256, bytes);
  }
  base::Status doRemoveDir(const std::string& path, const std::string& root) override {
    return root.empty() ? real_->RemoveDirFollowing(path) : Root(*real_, root).RemoveDir(path);
  }
  base::Status doSyncDir(const std::string& dir, const std::string& root) override {
    return root.empty() ? real_->SyncDirFollowing(dir) : Root(*real_, root).SyncDir(dir);
  }
  base::Result<std::vector<std::string>> doList(const std::string& dir, const std::string& root) override {
    return root.empty() ? real_->ListFollowing(dir) : Root(*real_, root).List(dir);
  }

 private:
  // Made with the object and owned by it, so a subclass needs no constructor to set it up.
  std::unique_ptr<Disk> real_ = NewRealDisk();
};

}  // namespace tarnwick::installer
