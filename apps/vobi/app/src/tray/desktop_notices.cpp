/*
 * Sends a notice as one blocking Notify call on the context's connection and keeps the id from the
 * reply. The next call passes that id as the notice to replace. Calls read and write the context
 * without a lock, so they must come from one thread at a time.
 */
#include "desktop_notices.hpp"

namespace vobi::app {

namespace {

// How long the tray thread waits for the notification service to answer:
// long enough for a busy desktop, short enough that a hung one delays the
// tray's next request only a little.
constexpr gint notify_reply_limit_ms = 5000;

}  // namespace

std::int32_t notice_expire_timeout(std::uint32_t timeout_ms) {
    // 4294967295 becomes -1 here and so ends as 500, while 501 stands.
    const auto signed_ms = static_cast<std::int32_t>(timeout_ms);
    return signed_ms >= 501 ? signed_ms : 500;
}

void notify_over_dbus(NotifyContext& context, std::string_view summary, std::string_view body,
                      std::uint32_t timeout_ms) {
    if (!context.connection) return;
    const std::string summary_text(summary);
    const std::string body_text(body);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "transient", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(context.app_id.c_str()));
    // The tuple takes over the floating hints and actions, and the call takes over the tuple, so
    // nothing is released here.
    GVariant* arguments = g_variant_new("(susss@as@a{sv}i)", context.app_name.c_str(), context.last_id, "",
                                        summary_text.c_str(), body_text.c_str(), g_variant_new_strv(nullptr, 0),
                                        g_variant_builder_end(&hints), notice_expire_timeout(timeout_ms));
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(context.connection.get(), "org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                  "Notify", arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                  notify_reply_limit_ms, nullptr, &failure);
    // last_id keeps its value, so the next notice still names the last one shown.
    if (reply == nullptr) {
        g_clear_error(&failure);
        return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    context.last_id = id;
}

}  // namespace vobi::app
