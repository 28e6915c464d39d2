/*
 * Shows a tray icon and its menu over D-Bus, as an item object and a menu object on one private
 * connection. A dedicated thread with its own GLib main context exports both, owns a bus name and
 * registers it with a watcher when one appears; its callbacks answer from the shared tray model
 * under that model's lock. start() waits for the export and records the model as announced.
 * publish(), called after a change to the model, compares the two and emits signals, upon which
 * hosts read again. Destroying the service stops and joins the thread.
 */
#include "status_notifier.hpp"

#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <kit-process/process.hpp>

#include "session_bus.hpp"

namespace vobi::app {

namespace {

// The watcher is told the bus name alone, so hosts look for the item at this customary path. The
// menu's path is found through the item's Menu property.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this text before it runs a callback, so the handlers below
// unpack their arguments without testing the types. A property added here also needs a branch in
// item_property or menu_property, or its readers get the unknown-property error.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Null when the text does not parse, which export_all tests before it looks up an interface.
GDBusNodeInfo* interfaces() {
    // Parsed once and kept for the process: the text is ours and constant.
    static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return info;
}

// Item names carry the process id and a count, as tray hosts expect.
std::string next_item_name() {
    // Atomic, so that services started on different threads get different names. In process 1234
    // the first is org.kde.StatusNotifierItem-1234-1.
    static std::atomic<unsigned> count{0};
    return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

// Builds the list of images a host can choose from: one entry for an icon with bytes, an empty
// list for a null or empty one. The result is floating, and the reply or tuple it is put into
// takes it over.
GVariant* pixmaps(const TrayIcon* icon) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (icon != nullptr && !icon->argb.empty()) {
        // This copies the bytes, so the value stays good after the model's lock is released.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon->width), static_cast<gint32>(icon->height),
                              bytes);
    }
    return g_variant_builder_end(&builder);
}

// ---- The menu's items ------------------------------------------------------
// Item 0 is the root; row i of the model is item i + 1.

bool wanted(GVariant* names, const char* name) {
    // No list, or an empty one, asks for every property.
    if (names == nullptr || g_variant_n_children(names) == 0) return true;
    const gsize count = g_variant_n_children(names);
    for (gsize i = 0; i < count; ++i) {
        const gchar* n = nullptr;
        // "&s" lends a pointer into the list, so there is nothing to free.
        g_variant_get_child(names, i, "&s", &n);
        if (g_strcmp0(n, name) == 0) return true;
    }
    return false;
}

// Takes over `value` on both paths, so callers can pass a newly made variant and forget it.
void add_property(GVariantBuilder& builder, GVariant* names, const char* name, GVariant* value) {
    if (wanted(names, name)) {
        g_variant_builder_add(&builder, "{sv}", name, value);
    } else {
        // A new variant is floating and has no owner yet: sinking makes the reference ours, and
        // the unref then frees it.
        g_variant_unref(g_variant_ref_sink(value));
    }
}

// The id must have passed item_exists, as the row is indexed without a check, and the caller holds
// the tray's lock while `rows` is read. The strings are copied into the variants, so the result
// may leave the lock.
GVariant* item_properties(const std::vector<TrayRow>& rows, gint32 id, GVariant* names) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        add_property(builder, names, "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&builder);
    }
    // Item 3 is rows[2]; the root has returned above, so id - 1 is never negative.
    const TrayRow& row = rows[static_cast<std::size_t>(id - 1)];
    if (const auto* caption = std::get_if<TrayCaption>(&row)) {
        add_property(builder, names, "label", g_variant_new_string(menu_label(caption->label).c_str()));
        add_property(builder, names, "enabled", g_variant_new_boolean(FALSE));
        add_property(builder, names, "visible", g_variant_new_boolean(TRUE));
    } else if (const auto* choice = std::get_if<TrayChoice>(&row)) {
        add_property(builder, names, "label", g_variant_new_string(menu_label(choice->label).c_str()));
        add_property(builder, names, "enabled", g_variant_new_boolean(TRUE));
        add_property(builder, names, "visible", g_variant_new_boolean(TRUE));
    } else {
        // Whatever is neither a caption nor a choice is shown as a separator, so a new kind of row
        // needs its own branch above.
        add_property(builder, names, "type", g_variant_new_string("separator"));
        add_property(builder, names, "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&builder);
}

// The bound is inclusive because the root takes id 0: with 3 rows, 0 to 3 exist and 4 does not.
// With no rows the root alone remains.
bool item_exists(const std::vector<TrayRow>& rows, gint32 id) {
    return id >= 0 && static_cast<std::size_t>(id) <= rows.size();
}

// Gives one item as id, properties and children, calling itself for the rows under the root. Rows
// have no children, so the recursion ends there whatever the depth. The id must exist and the
// tray's lock be held, as for item_properties.
GVariant* layout_of(const std::vector<TrayRow>& rows, gint32 id, gint32 depth, GVariant* names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 gives the root with an empty child list. A depth of -1, meaning no limit, passes the
    // test and reaches the rows as -2, where it has no effect.
    if (id == 0 && depth != 0) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto child = static_cast<gint32>(i + 1);
            g_variant_builder_add(&children, "v", layout_of(rows, child, depth - 1, names));
        }
    }
    return g_variant_new("(i@a{sv}@av)", id, item_properties(rows, id, names), g_variant_builder_end(&children));
}

// The caller owns the error; get_layout hands it on to the invocation, which frees it.
GError* unknown_item(gint32 id) { return g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id); }

}  // namespace

// The menu protocol reads a single underscore as the mark of an access key and a double one as a
// plain underscore, so "a_b" is sent as "a__b".
std::string menu_label(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (const char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// Holds what the service's thread works with. start() fills in the tray, address, context and loop
// before the thread is launched; the thread itself sets the connection and the ids. GLib callbacks
// get the object's address as their data, so it must not move while the thread runs.
struct StatusNotifierService::Thread {
    std::shared_ptr<SharedTray> tray;
    std::string address;
    std::string bus_name = next_item_name();
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    tray_bus::Connection connection;
    // GLib's ids are never 0, so 0 stands for "not registered" and unexport_all skips it.
    guint item_id = 0;
    guint menu_id = 0;
    guint watch_id = 0;
    std::thread thread;

    ~Thread() {
        // Asked through the loop's own context: a quit sent before the loop
        // has begun to run would be lost, and the join would wait for ever.
        if (loop != nullptr) {
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer data) -> gboolean {
                    // Dispatched by the loop itself, so the loop is already running when it is
                    // told to quit.
                    g_main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                loop, nullptr);
            g_source_attach(quit, context);
            // The context holds the attached source from here on, so our own reference can go.
            g_source_unref(quit);
        }
        // The join comes before the unrefs, as run() uses the loop and the context to its end.
        // After a failed export the thread never enters the loop, and the join returns without
        // needing the quit.
        if (thread.joinable()) thread.join();
        if (loop != nullptr) g_main_loop_unref(loop);
        if (context != nullptr) g_main_context_unref(context);
    }

    // On the service's thread: exports everything, then serves until quit.
    void run(std::promise<bool>& started) {
        kit::process::set_thread_name("kit-tray-dbus");
        // GDBus delivers calls and name changes to the context that is the thread's default at the
        // time of registration. Pushed after export_all, it would leave them going to the global
        // default context, which this thread does not run.
        g_main_context_push_thread_default(context);
        const bool ok = export_all();
        // Lets start() go on. The connection is set by now, so publish() can read it afterwards
        // without a lock.
        started.set_value(ok);
        if (ok) g_main_loop_run(loop);
        // Also reached after a failed export, so it has to cope with one that stopped half way.
        unexport_all();
        g_main_context_pop_thread_default(context);
    }

    // Both objects are registered before the name is requested, and the watcher is looked for
    // last, so that a host which learns the name finds the item and the menu already answering. On
    // false, whatever was set up is left for unexport_all to undo.
    bool export_all() {
        if (interfaces() == nullptr) return false;
        connection = tray_bus::open_bus(address);
        if (!connection) return false;
        // The null third entry is the property setter: the introspection text makes every property
        // read-only.
        static const GDBusInterfaceVTable item_vtable = {&Thread::item_method, &Thread::item_property, nullptr, {}};
        static const GDBusInterfaceVTable menu_vtable = {&Thread::menu_method, &Thread::menu_property, nullptr, {}};
        item_id = g_dbus_connection_register_object(connection.get(), item_path,
                                                    g_dbus_node_info_lookup_interface(interfaces(), item_interface),
                                                    &item_vtable, this, nullptr, nullptr);
        menu_id = g_dbus_connection_register_object(connection.get(), menu_path,
                                                    g_dbus_node_info_lookup_interface(interfaces(), menu_interface),
                                                    &menu_vtable, this, nullptr, nullptr);
        if (item_id == 0 || menu_id == 0 || !own_name()) return false;
        // A watch rather than a single call: the callback runs for a watcher that is already
        // there, and again for one that starts later or comes back after a restart.
        watch_id = g_bus_watch_name_on_connection(connection.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Thread::watcher_appeared, nullptr, this, nullptr);
        return true;
    }

    void unexport_all() {
        // The watch goes first, so that no watcher is told of an item that is being taken down.
        if (watch_id != 0) g_bus_unwatch_name(watch_id);
        if (!connection) return;
        if (item_id != 0) g_dbus_connection_unregister_object(connection.get(), item_id);
        if (menu_id != 0) g_dbus_connection_unregister_object(connection.get(), menu_id);
        // Closing gives up the item's name at once, so hosts drop the item.
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        // Callbacks still queued for this context hold the connection; run
        // them now, while `this` still lives.
        while (g_main_context_iteration(context, FALSE)) {
        }
        // By now either the destructor has asked for the quit or start() is about to return null,
        // so publish() no longer needs the connection.
        connection.reset();
    }

    // Asks the bus for the item's name and waits for the answer; false when the call fails or the
    // name is not ours.
    bool own_name() {
        constexpr guint32 do_not_queue = 4;
        constexpr guint32 primary_owner = 1;
        GError* failure = nullptr;
        // Without the do-not-queue flag, a name held by another process would put us in line for
        // it instead of being refused at once.
        GVariant* reply = g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", bus_name.c_str(), do_not_queue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &failure);
        if (reply == nullptr) {
            g_clear_error(&failure);
            return false;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // Any other answer counts as failure, such as 3, the bus's code for a name that already
        // has an owner.
        return result == primary_owner;
    }

    // A watcher (tray host) is there, now or later: tell it about the item.
    static void watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
        // The call is asynchronous because the watcher or a host may read the item's properties
        // before it replies, and this thread has to answer them. `registered` gets no data
        // pointer, so a late reply does not touch this object.
        auto* self = static_cast<Thread*>(data);
        g_dbus_connection_call(connection, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, &Thread::registered, nullptr);
    }

    static void registered(GObject* source, GAsyncResult* result, gpointer) {
        // A watcher that refuses or vanishes meanwhile is no error of ours.
        GError* failure = nullptr;
        // Either a reply or an error comes back, and each is released below; the text of the error
        // is not used.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (reply != nullptr) g_variant_unref(reply);
        g_clear_error(&failure);
    }

    // Answers the read of one property. Those with a fixed value come first and need no lock; the
    // rest are taken from the model under it, and their text is copied into the variant before the
    // lock goes.
    static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer data) {
        auto* self = static_cast<Thread*>(data);
        const std::string_view n(name);
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "Menu") return g_variant_new_object_path(menu_path);
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        // With the icon names empty, a host has the IconPixmap image to draw.
        if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
            n == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps(nullptr);
        const std::lock_guard guard(self->tray->lock);
        const TrayModel& model = self->tray->model;
        if (n == "Id") return g_variant_new_string(model.id.c_str());
        if (n == "Title") return g_variant_new_string(model.title.c_str());
        if (n == "IconPixmap") return pixmaps(&model.icon);
        if (n == "ToolTip") {
            // The fields are icon name, images, title and text; the first two stay empty, so the
            // tooltip has no picture of its own.
            return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), model.title.c_str(), model.tooltip.c_str());
        }
        // GDBus needs an error set whenever the getter returns null.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // Clicks on the icon itself reach no engine code.
    static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer) {
        // Null sends an empty reply, which fits since none of the item's methods has an out
        // argument. Without any reply the caller would wait until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Every value here is fixed, so neither the lock nor the data pointer is needed.
    static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer) {
        const std::string_view n(name);
        if (n == "Version") return g_variant_new_uint32(3);
        if (n == "TextDirection") return g_variant_new_string("ltr");
        if (n == "Status") return g_variant_new_string("normal");
        if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // Sends each call to its handler. Every path must answer the invocation exactly once, because
    // answering also gives up the reference to it; the get_ helpers and event_group do that
    // themselves.
    static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Thread*>(data);
        const std::string_view m(method);
        if (m == "GetLayout") return self->get_layout(parameters, invocation);
        if (m == "GetGroupProperties") return self->get_group_properties(parameters, invocation);
        if (m == "GetProperty") return self->get_property(parameters, invocation);
        if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            // `event` points into `parameters` and needs no freeing; the two nulls skip the
            // event's data and timestamp.
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            // The action handler runs in this call, on the service's thread, before the reply goes
            // out. Event has no out argument, so an id that names no item is not reported, as it
            // is by EventGroup.
            self->menu_event(id, event);
            return g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        if (m == "EventGroup") return self->event_group(parameters, invocation);
        // False means no refresh is needed before the menu opens: publish() announces changes to
        // the rows.
        if (m == "AboutToShow") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        if (m == "AboutToShowGroup") {
            // The arrays carry their type because an empty one has no element to infer it from.
            return g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@ai [], @ai [])"));
        }
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }

    // Answers with the tree below one item. The revision and the rows are read under the same
    // lock, so the number belongs to the layout it is sent with.
    void get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
        gint32 parent = 0;
        gint32 depth = 0;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        GVariant* reply = nullptr;
        {
            const std::lock_guard guard(tray->lock);
            const auto& rows = tray->model.rows;
            if (item_exists(rows, parent)) {
                reply = g_variant_new("(u@(ia{sv}av))", tray->menu_revision, layout_of(rows, parent, depth, names));
            }
        }
        // "@as" gave us a reference of our own, unlike "&s", so it is dropped here on both
        // outcomes.
        g_variant_unref(names);
        if (reply == nullptr) return g_dbus_method_invocation_take_error(invocation, unknown_item(parent));
        g_dbus_method_invocation_return_value(invocation, reply);
    }

    // Collects the properties of several items in one reply. An id that names no item is left out,
    // and the others are still answered.
    void get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
        {
            const std::lock_guard guard(tray->lock);
            const auto& rows = tray->model.rows;
            const gsize count = g_variant_n_children(ids);
            // No ids asks for every item.
            const gsize items = count == 0 ? rows.size() + 1 : count;
            // With 3 rows and no ids given, i runs from 0 to 3 and is itself the id; otherwise it
            // is the position in the list.
            for (gsize i = 0; i < items; ++i) {
                gint32 id = static_cast<gint32>(i);
                if (count != 0) g_variant_get_child(ids, i, "i", &id);
                if (!item_exists(rows, id)) continue;
                g_variant_builder_add(&builder, "(i@a{sv})", id, item_properties(rows, id, names));
            }
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
    }

    // Builds all the item's properties and picks one by name. A property the item does not have,
    // such as the label of a separator, therefore ends in the same error as an unknown item.
    void get_property(GVariant* parameters, GDBusMethodInvocation* invocation) {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        GVariant* value = nullptr;
        {
            const std::lock_guard guard(tray->lock);
            const auto& rows = tray->model.rows;
            if (item_exists(rows, id)) {
                GVariant* properties = g_variant_ref_sink(item_properties(rows, id, nullptr));
                // The lookup returns a reference of its own, so the value outlasts the dictionary
                // released next.
                value = g_variant_lookup_value(properties, name, nullptr);
                g_variant_unref(properties);
            }
        }
        if (value == nullptr) {
            return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                         "no property %s of menu item %d", name, id);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
        // The box around the value took a reference of its own, so ours still has to be dropped.
        g_variant_unref(value);
    }

    // Handles the events in the order given and lists the ids that name no item; such an id does
    // not stop the events after it.
    void event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariant* events = nullptr;
        g_variant_get(parameters, "(@a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        const gsize count = g_variant_n_children(events);
        for (gsize i = 0; i < count; ++i) {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get_child(events, i, "(i&svu)", &id, &event, nullptr, nullptr);
            if (!menu_event(id, event)) g_variant_builder_add(&errors, "i", id);
        }
        // Not before the loop is done: each `event` string points into this array.
        g_variant_unref(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    }

    // A click on a Choice row calls the action handler with a copy of its
    // id, outside the lock; every other event is taken and ignored. False
    // for an id that names no item.
    bool menu_event(gint32 id, const gchar* event) {
        // Copied under the lock and used after it: the shared pointer keeps the handler alive even
        // if the model is given another one meanwhile.
        std::shared_ptr<const TrayActionHandler> handler;
        std::string row_id;
        {
            const std::lock_guard guard(tray->lock);
            const auto& rows = tray->model.rows;
            if (!item_exists(rows, id)) return false;
            // The root has to return here, as id - 1 below would be -1. The answer is true because
            // the item exists, even though nothing is done.
            if (id == 0 || g_strcmp0(event, "clicked") != 0) return true;
            const auto* choice = std::get_if<TrayChoice>(&rows[static_cast<std::size_t>(id - 1)]);
            if (choice == nullptr) return true;
            handler = tray->model.on_action;
            row_id = choice->id;
        }
        // With the lock released, the handler may itself call publish(), which takes it. An empty
        // handler is passed over.
        if (handler && *handler) (*handler)(row_id);
        return true;
    }
};

StatusNotifierService::StatusNotifierService(std::unique_ptr<Thread> thread) : thread_(std::move(thread)) {}

// Defined here because the member's deleter needs the complete Thread; stopping and joining happen
// in Thread's destructor.
StatusNotifierService::~StatusNotifierService() = default;

// Blocks until the thread has finished or given up the export. Null when the thread cannot be
// launched or the export fails.
std::unique_ptr<StatusNotifierService> StatusNotifierService::start(std::shared_ptr<SharedTray> tray,
                                                                    const std::string& address) {
    auto thread = std::make_unique<Thread>();
    thread->tray = std::move(tray);
    thread->address = address;
    // Made before the launch, so that the destructor can post its quit however far the thread has
    // got.
    thread->context = g_main_context_new();
    thread->loop = g_main_loop_new(thread->context, FALSE);
    std::promise<bool> started;
    std::future<bool> ready = started.get_future();
    try {
        // The promise moves into the thread, which may still be inside set_value when start()
        // wakes. The raw pointer stays good because Thread's destructor joins before its members
        // go.
        thread->thread = std::thread([t = thread.get(), p = std::move(started)]() mutable { t->run(p); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    if (!ready.get()) return nullptr;  // the thread ends by itself; joined when `thread` goes
    std::unique_ptr<StatusNotifierService> service(new StatusNotifierService(std::move(thread)));
    // The model as it stands now counts as announced, so a publish() with nothing changed since
    // emits no signal.
    const std::lock_guard guard(service->thread_->tray->lock);
    const TrayModel& model = service->thread_->tray->model;
    service->announced_icon_ = model.icon;
    service->announced_tooltip_ = model.tooltip;
    service->announced_rows_ = model.rows;
    return service;
}

// Compares and records under the lock, then emits after it. However many changes came since the
// last call, each kind of signal goes out at most once, and a value changed and then changed back
// sends none.
void StatusNotifierService::publish() {
    bool new_icon = false;
    bool new_tooltip = false;
    bool new_layout = false;
    std::uint32_t revision = 0;
    {
        SharedTray& tray = *thread_->tray;
        const std::lock_guard guard(tray.lock);
        if (tray.model.icon != announced_icon_) {
            new_icon = true;
            announced_icon_ = tray.model.icon;
        }
        if (tray.model.tooltip != announced_tooltip_) {
            new_tooltip = true;
            announced_tooltip_ = tray.model.tooltip;
        }
        if (tray.model.rows != announced_rows_) {
            new_layout = true;
            announced_rows_ = tray.model.rows;
            // Raised only when the rows differ, and the same counter get_layout reports, so a host
            // can tell whether the layout it holds is older than the one announced.
            revision = ++tray.menu_revision;
        }
    }
    // Read without the lock: it is set before start() returns and reset only once destruction has
    // begun, so publish() must not overlap the destructor.
    GDBusConnection* connection = thread_->connection.get();
    // Emitting is safe from any thread; a failure (the bus gone) is the
    // desktop's loss, not the engine's.
    if (new_icon)
        g_dbus_connection_emit_signal(connection, nullptr, item_path, item_interface, "NewIcon", nullptr, nullptr);
    // The signal carries no text; a host that wants the new tooltip reads the property again.
    if (new_tooltip) {
        g_dbus_connection_emit_signal(connection, nullptr, item_path, item_interface, "NewToolTip", nullptr, nullptr);
    }
    if (new_layout) {
        // Parent 0 is the root, so the whole menu is to be fetched again, whichever row changed.
        g_dbus_connection_emit_signal(connection, nullptr, menu_path, menu_interface, "LayoutUpdated",
                                      g_variant_new("(ui)", revision, 0), nullptr);
    }
}

}  // namespace vobi::app
