/*
 * Turns inotify events on directories into signals about single files. Register normalises the
 * paths, Init opens the descriptors and watches the parent directories, and only then does the
 * manager receive the watcher. Start polls the inotify descriptor together with an eventfd and
 * passes each batch to HandleEvents, which rebuilds the file's path from the watch's directory and
 * the event's name. That path is compared as text with paths_, so both sides depend on the same
 * normal form.
 */
#include "runtime/fsnotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"

namespace morwick::runtime {
namespace {

// A file replaced by renaming another over it shows up as IN_MOVED_TO in its directory, so write
// events alone would miss it.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF;

base::Error Errno(int error) { return base::Error(std::strerror(error)); }

// The operation names of an event, as they appear in the log.
std::string OpName(uint32_t mask) {
  // Several matching groups are joined, for example "CREATE|WRITE"; a move into the directory
  // counts as CREATE.
  std::string name;
  auto add = [&](bool on, const char* op) {
    if (!on) return;
    if (!name.empty()) name += "|";
    name += op;
  };
  add(mask & (IN_CREATE | IN_MOVED_TO), "CREATE");
  add(mask & (IN_MODIFY | IN_CLOSE_WRITE), "WRITE");
  add(mask & (IN_DELETE | IN_DELETE_SELF), "REMOVE");
  add(mask & (IN_MOVED_FROM | IN_MOVE_SELF), "RENAME");
  add(mask & IN_ATTRIB, "CHMOD");
  return name;
}

base::Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail("%s", ec.message());
  // Normalising works on the text alone: "/etc/./tls/../ca.pem" becomes "/etc/ca.pem", the file
  // need not exist, and symbolic links are not resolved.
  std::string clean = absolute.lexically_normal().string();
  // Without this, parent_path of "/etc/tls/" would be "/etc/tls" instead of "/etc". The root "/"
  // is kept.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace

FsNotify::FsNotify(log::Logger logger, std::vector<std::string> paths)
    : logger_(std::move(logger)), paths_(std::move(paths)) {}

FsNotify::~FsNotify() {
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

base::Result<std::shared_ptr<FsNotify>> FsNotify::Register(const log::Logger& logger,
                                                           Interface& manager,
                                                           const std::vector<std::string>& paths) {
  std::vector<std::string> absolute;
  for (const std::string& path : paths) {
    auto abs = Absolute(path);
    if (!abs) return std::unexpected(abs.error());
    absolute.push_back(std::move(*abs));
  }
  // The constructor is private, so std::make_shared cannot call it.
  std::shared_ptr<FsNotify> watcher(new FsNotify(logger.WithName("fsnotify"), std::move(absolute)));
  // When Init fails part way, dropping the pointer runs the destructor, which closes the
  // descriptors opened so far and skips those still at -1.
  if (auto init = watcher->Init(); !init) return std::unexpected(init.error());
  if (auto added = manager.Add(watcher); !added) return std::unexpected(added.error());
  return watcher;
}

base::Status FsNotify::Init() {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return base::Fail("failed to build new watcher: %w", Errno(errno));
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return base::Fail("failed to build new watcher: %w", Errno(errno));
  logger_.Info("running fsnotify", "paths", paths_);
  for (const std::string& path : paths_) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) {
      // Watches are added only in this loop, so a directory that appears later is not picked up by
      // this watcher.
      if (errno == ENOENT) {
        logger_.Info("skipping watching non-existent directory", "file", path);
        continue;
      }
      return base::Fail("stat %s: %s", dir, std::strerror(errno));
    }
    // Watching the same directory again returns the same descriptor, so two files in one directory
    // leave two equal entries in watches_; the lookup in HandleEvents takes the first.
    const int wd = inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
    if (wd < 0) return base::Fail("failed to add path %q to watcher: %w", dir, Errno(errno));
    watches_.emplace_back(wd, dir);
  }
  return base::Ok();
}

std::shared_ptr<ChangeSignal> FsNotify::Ch() {
  auto signal = std::make_shared<ChangeSignal>();
  std::lock_guard lock(mu_);
  subscribers_.push_back(signal);
  return signal;
}

base::Status FsNotify::Start(const base::Context& ctx) {
  // Nothing reads the eventfd, so once written it stays readable and the wake-up holds even if it
  // comes before poll starts.
  base::AfterDoneRegistration wake = ctx.AfterDone([fd = wake_fd_] {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
  });
  // Room for 16 records with the longest name: 16 * (16 + 255 + 1) = 4352 bytes. The alignment is
  // needed because the bytes are read in place as inotify_event.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    pollfd fds[2] = {{.fd = inotify_fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    if (ctx.Done()) break;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      base::Error error = Errno(errno);
      logger_.Error(error, "watcher error");
      return base::Fail("watcher error: %w", error);
    }
    // The end of the context comes before file events that became ready at the same time; those
    // are left unread.
    if (fds[1].revents != 0) break;
    const ssize_t n = read(inotify_fd_, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      base::Error error = Errno(errno);
      logger_.Error(error, "watcher error");
      return base::Fail("watcher error: %w", error);
    }
    const auto* first = reinterpret_cast<const inotify_event*>(buffer);
    if (n >= static_cast<ssize_t>(sizeof(inotify_event)) && (first->mask & IN_Q_OVERFLOW)) {
      base::Error error("fsnotify: queue or buffer overflow");
      logger_.Error(error, "watcher error");
      return base::Fail("watcher error: %w", error);
    }
    HandleEvents(buffer, static_cast<size_t>(n));
  }
  logger_.Info("stopping fsnotify");
  // Storing -1 keeps the destructor from closing the descriptor a second time, when its number may
  // already belong to another file.
  const int fd = std::exchange(inotify_fd_, -1);
  if (close(fd) != 0) return base::Fail("%w", Errno(errno));
  return base::Ok();
}

void FsNotify::HandleEvents(const char* buffer, size_t length) {
  for (size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    // Records vary in length: one with len 16 takes 32 bytes. Advancing before the checks lets
    // each continue below move on to the next record.
    offset += sizeof(inotify_event) + event->len;
    // The mask can carry bits that were not asked for, such as IN_ISDIR; a record with nothing but
    // those gives 0 and is skipped.
    const uint32_t ops = event->mask & kWatchMask;
    // A change of permissions alone does not change a file's content.
    if (ops == 0 || ops == IN_ATTRIB) continue;
    auto dir = std::find_if(watches_.begin(), watches_.end(),
                            [&](const auto& w) { return w.first == event->wd; });
    // An event about the watched directory itself has no name (len 0), so it cannot be matched to
    // a file.
    if (dir == watches_.end() || event->len == 0) continue;
    const std::string file = dir->second + "/" + std::string(event->name);
    if (std::find(paths_.begin(), paths_.end(), file) == paths_.end()) continue;
    logger_.Info("watched file event", "file", file, "op", OpName(ops));
    // The lock guards against Ch adding a subscriber during the loop. Offer does not wait for a
    // receiver, so a slow one cannot hold up the watcher.
    std::lock_guard lock(mu_);
    for (const auto& subscriber : subscribers_) subscriber->Offer();
  }
}

}  // namespace morwick::runtime
