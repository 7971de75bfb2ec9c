#include "shell/gtk/large_replies.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>

#include "shell/gtk/ipc.h"

namespace korvane::shell::gtk {

int sealed_memory_file(const Bytes& bytes) {
  int fd = memfd_create("korvane-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    at += static_cast<std::size_t>(n);
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

void send_to_extension(WebKitWebView* view, const Parked& parked) {
  if (!view) {
    ::close(parked.fd);
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&parked.fd, 1);  // takes the descriptor
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(kRawReplyMessage, g_variant_new("(t)", parked.token), fds);
  webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
  g_object_unref(fds);
}

std::optional<Parked> LargeReplies::park(Reply& reply, PageExtension* extension) const {
  if (reply.kind != Reply::Kind::Raw || reply.raw.size() < min_bytes) return std::nullopt;
  if (extension && extension->ready) {
    int fd = sealed_memory_file(reply.raw);
    if (fd >= 0) return Parked{extension->next_token++, fd, {}};
  }
  if (!listener) return std::nullopt;
  return Parked{0, -1, listener->offer(std::move(reply.raw))};
}

}  // namespace korvane::shell::gtk
