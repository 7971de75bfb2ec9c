/*
 * Decides where a large raw reply goes and hands memory files to the page. park takes a raw reply
 * of at least min_bytes out of the Reply. With a ready page extension, the reply becomes a sealed
 * file and a duplicated descriptor is parked under the extension's next token. Otherwise the reply
 * listener keeps the bytes and the URL is parked. send_to_extension later delivers that descriptor
 * in a user message.
 */
#include "shell/gtk/large_replies.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "base/log.h"
#include "shell/gtk/ipc.h"
#include "shell/runtime/reply_file.h"

namespace korvane::shell::gtk {

namespace {
constexpr const char* kTarget = "korvane::shell::gtk";
}  // namespace

void send_to_extension(WebKitWebView* view, const Parked& parked) {
  // Without a view nothing would own the descriptor, so it is closed here.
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
  if (reply.kind != Reply::Kind::Raw || reply.raw_size() < min_bytes) return std::nullopt;
  if (extension && extension->ready) {
    if (!reply.file) {
      auto file = ReplyFile::take(reply.raw);
      if (file.ok())
        reply.file = std::move(*file);
      else
        base::log::warn(kTarget, "a large reply takes the reply listener: {}", file.error());
    }
    if (reply.file) {
      int fd = reply.file->duplicate();
      // If duplicating fails, the file stays in the reply and the listener path below takes it.
      if (fd >= 0) {
        reply.file.reset();
        return Parked{extension->next_token++, fd, {}};
      }
    }
  }
  if (!listener) return std::nullopt;
  if (reply.file) {
    auto view = reply.file->view();
    if (!view.ok()) return std::nullopt;  // the channel answers with the error
    std::shared_ptr<const void> owner = std::move(reply.file);
    return Parked{0, -1, listener->offer(*view, std::move(owner))};
  }
  // With no file, the raw vector itself moves into the listener's keeping.
  return Parked{0, -1, listener->offer(std::move(reply.raw))};
}

}  // namespace korvane::shell::gtk
