#!/usr/bin/python3
# The bridge's accessibility helper: reads one JSON request on standard input, answers with one
# line of JSON on standard output. It reaches applications through AT-SPI and the desktop through
# xdotool, xclip, gtk-launch, xdg-open and pgrep. Built into vornalith-bridge; this file must not
# contain a backtick.
import json
import os
import shutil
import subprocess
import sys
import time
import warnings

COMMAND_LIMIT = 10
OPEN_LIMIT = 15
CLIP_LIMIT = 5
PASTE_SETTLE = 0.5
CLIP = 500
TEXT_READ = 2000
DEPTH_LIMIT = 40
ORDINARY = ("click", "press", "activate", "toggle", "jump", "open", "showmenu", "show menu")
PRESS_ORDER = ("click", "press", "activate", "toggle", "jump", "open")

ROLES = {
    "frame": "window", "window": "window",
    "dialog": "dialog", "alert": "dialog", "file chooser": "dialog",
    "menu bar": "menubar", "menu": "menu",
    "menu item": "menuitem", "check menu item": "menuitem", "radio menu item": "menuitem",
    "tool bar": "toolbar",
    "push button": "button", "toggle button": "button", "button": "button",
    "check box": "checkbox", "radio button": "radio", "switch": "switch",
    "text": "textfield", "entry": "textfield", "password text": "textfield",
    "combo box": "combobox", "slider": "slider", "spin button": "slider",
    "page tab": "tab", "page tab list": "tablist",
    "list": "list", "list box": "list", "list item": "listitem",
    "table": "table", "tree table": "table", "table row": "row", "table cell": "cell",
    "tree": "tree", "tree item": "treeitem", "link": "link",
    "image": "image", "icon": "image",
    "label": "text", "static": "text", "heading": "heading",
    "panel": "group", "filler": "group", "section": "group", "grouping": "group",
    "scroll pane": "scrollarea",
    "document web": "webarea", "document frame": "webarea",
    "progress bar": "progress", "application": "application",
}

Atspi = None


class Failure(Exception):
    pass


def load_atspi():
    global Atspi
    if Atspi is None:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi as module
        Atspi = module
    return Atspi


def command(args, limit=COMMAND_LIMIT):
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=limit)
        return done.stdout.decode("utf-8", "replace")
    except Exception:
        return ""


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.readline().strip()
    except Exception:
        return ""


def clip(text):
    text = text or ""
    return text if len(text) <= CLIP else text[:CLIP] + "\u2026"


def need(request, key):
    if key not in request:
        raise Failure("'%s'" % key)
    return request[key]


def x_front_pid():
    window = command(["xdotool", "getactivewindow"]).strip()
    if not window:
        return None
    pid = command(["xdotool", "getwindowpid", window]).strip()
    return int(pid) if pid.isdigit() else None


def has_state(acc, state):
    try:
        return acc.get_state_set().contains(state)
    except Exception:
        return False


def desktop_apps():
    try:
        at = load_atspi()
        desktop = at.get_desktop(0)
        apps = []
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None:
                apps.append(app)
        return apps
    except Exception:
        return []


def pid_of(acc):
    try:
        return acc.get_process_id()
    except Exception:
        return -1


def extents(acc):
    try:
        e = acc.get_extents(load_atspi().CoordType.SCREEN)
        return e.x, e.y, e.width, e.height
    except Exception:
        return 0, 0, 0, 0


def atspi_front_pid():
    at = load_atspi()
    for app in desktop_apps():
        try:
            for i in range(app.get_child_count()):
                w = app.get_child_at_index(i)
                if w is not None and has_state(w, at.StateType.ACTIVE) and has_state(
                        w, at.StateType.SHOWING):
                    return pid_of(app)
        except Exception:
            continue
    return None


def front_pid():
    pid = x_front_pid()
    if pid is not None:
        return pid
    try:
        return atspi_front_pid()
    except Exception:
        return None


def handle_apps(request):
    x_front = x_front_pid()
    apps = {}
    order = []
    for window in command(["xdotool", "search", "--onlyvisible", "--name", "."]).split():
        pid = command(["xdotool", "getwindowpid", window]).strip()
        if not pid.isdigit():
            continue
        pid = int(pid)
        geometry = {}
        for line in command(["xdotool", "getwindowgeometry", "--shell", window]).splitlines():
            key, _, value = line.partition("=")
            if value.lstrip("-").isdigit():
                geometry[key] = int(value)
        width, height = geometry.get("WIDTH", 0), geometry.get("HEIGHT", 0)
        if width < 2 or height < 2:
            continue
        if pid not in apps:
            apps[pid] = {"name": process_name(pid), "pid": pid, "frontmost": False, "windows": []}
            order.append(pid)
        apps[pid]["windows"].append({
            "title": command(["xdotool", "getwindowname", window]).rstrip("\n"),
            "x": geometry.get("X", 0), "y": geometry.get("Y", 0),
            "width": width, "height": height})
    x_found = set(order)
    at_front = None
    try:
        at = load_atspi()
        for app in desktop_apps():
            pid = pid_of(app)
            windows = []
            for i in range(app.get_child_count()):
                w = app.get_child_at_index(i)
                if w is None or not has_state(w, at.StateType.SHOWING):
                    continue
                x, y, width, height = extents(w)
                windows.append({"title": w.get_name() or "", "x": x, "y": y,
                                "width": width, "height": height})
                if has_state(w, at.StateType.ACTIVE):
                    at_front = pid
            if pid in x_found or not windows:
                continue
            if pid not in apps:
                apps[pid] = {"name": app.get_name() or process_name(pid), "pid": pid,
                             "frontmost": False, "windows": []}
                order.append(pid)
            apps[pid]["windows"].extend(windows)
    except Exception:
        pass
    front = x_front if x_front is not None else at_front
    for pid in order:
        apps[pid]["frontmost"] = pid == front
    return {"apps": [apps[pid] for pid in order]}


def candidates():
    out = []
    for app in desktop_apps():
        try:
            if app.get_child_count() > 0:
                out.append(app)
        except Exception:
            continue
    return out


def find_app(which):
    apps = candidates()
    if which is None:
        pid = front_pid()
        for app in apps:
            if pid is not None and pid_of(app) == pid:
                return app
        raise Failure("The application in front does not show its elements (it may have opened "
                      "before accessibility was set up; reopen it).")
    if isinstance(which, int) and not isinstance(which, bool):
        for app in apps:
            if pid_of(app) == which:
                return app
        raise Failure("No application with pid %d shows its elements." % which)
    wanted = str(which).lower()
    names = [((app.get_name() or "").lower(), process_name(pid_of(app)).lower(), app)
             for app in apps]
    for name, proc, app in names:
        if wanted in (name, proc):
            return app
    for name, proc, app in names:
        if wanted in name or wanted in proc:
            return app
    shown = sorted(set(app.get_name() or process_name(pid_of(app)) for app in apps))
    raise Failure("No application named %s shows its elements (one opened before accessibility "
                  "was set up must be reopened). Showing: %s." % (which, ", ".join(shown) or "none"))


def role_of(acc):
    at = load_atspi()
    try:
        name = acc.get_role_name() or ""
    except Exception:
        name = ""
    if not name:
        return "unknown"
    role = ROLES.get(name, name.replace(" ", ""))
    if role == "textfield" and has_state(acc, at.StateType.MULTI_LINE):
        role = "textarea"
    return role


def action_names(acc):
    try:
        action = acc.get_action_iface()
        if action is None:
            return []
        return [action.get_action_name(i) for i in range(action.get_n_actions())]
    except Exception:
        return []


def whole_text(iface, limit=None):
    count = iface.get_character_count()
    return iface.get_text(0, count if limit is None else min(count, limit))


def describe(acc, ref, depth):
    at = load_atspi()
    role = role_of(acc)
    try:
        raw_role = acc.get_role_name() or ""
    except Exception:
        raw_role = ""
    name = acc.get_name() or ""
    x, y, width, height = extents(acc)
    record = {"ref": ref, "depth": depth, "role": role, "name": clip(name),
              "x": x, "y": y, "width": width, "height": height}
    description = acc.get_description() or ""
    if description and description != name:
        record["description"] = clip(description)
    if raw_role == "password text":
        record["sensitive"] = True
    elif role in ("textfield", "textarea", "combobox", "text", "cell"):
        try:
            iface = acc.get_text_iface()
        except Exception:
            iface = None
        if iface is not None:
            text = whole_text(iface, TEXT_READ)
            if role in ("text", "cell") and not name:
                record["name"] = clip(text)
            elif text and text != name:
                record["value"] = clip(text)
    if role in ("slider", "progress") or raw_role == "scroll bar":
        try:
            value = acc.get_value_iface()
            if value is not None:
                record["value"] = "%g" % value.get_current_value()
        except Exception:
            pass
    if role in ("checkbox", "radio", "switch", "menuitem", "button") and has_state(
            acc, at.StateType.CHECKABLE):
        record["checked"] = has_state(acc, at.StateType.CHECKED)
    elif role == "tab":
        record["checked"] = has_state(acc, at.StateType.SELECTED)
    if role == "link":
        url = ""
        try:
            link = acc.get_hyperlink()
            if link is not None:
                url = link.get_uri(0) or ""
        except Exception:
            pass
        record["url"] = clip(url)
    if not has_state(acc, at.StateType.SENSITIVE):
        record["enabled"] = False
    if has_state(acc, at.StateType.FOCUSED):
        record["focused"] = True
    settable = False
    if role in ("textfield", "textarea", "combobox") and has_state(acc, at.StateType.EDITABLE):
        try:
            settable = acc.get_editable_text_iface() is not None
        except Exception:
            settable = False
    elif role == "slider":
        try:
            settable = acc.get_value_iface() is not None
        except Exception:
            settable = False
    if settable:
        record["settable"] = True
    extra = [a for a in action_names(acc) if a not in ORDINARY]
    if extra:
        record["actions"] = extra
    return record


def handle_tree(request):
    at = load_atspi()
    app = find_app(request.get("app"))
    limit = request.get("limit", 2000)
    menus = bool(request.get("menus", False))
    elements = []
    truncated = [False]

    def visit(acc, path, depth):
        if len(elements) >= limit:
            truncated[0] = True
            return
        role = role_of(acc)
        menu_like = role in ("menubar", "menu", "menuitem")
        if not has_state(acc, at.StateType.SHOWING) and not (menus and menu_like):
            return
        if role == "menubar" and not menus:
            return
        elements.append(describe(acc, "%d/%s" % (pid_of(app), path), depth))
        if depth >= DEPTH_LIMIT:
            return
        try:
            count = acc.get_child_count()
        except Exception:
            return
        for i in range(count):
            if truncated[0]:
                return
            child = acc.get_child_at_index(i)
            if child is not None:
                visit(child, "%s.%d" % (path, i), depth + 1)

    for i in range(app.get_child_count()):
        if truncated[0]:
            break
        child = app.get_child_at_index(i)
        if child is not None:
            visit(child, str(i), 0)
    return {"app": {"name": app.get_name() or process_name(pid_of(app)), "pid": pid_of(app)},
            "elements": elements, "truncated": truncated[0]}


def resolve(ref):
    pid, _, path = str(ref).partition("/")
    if not pid.isdigit() or not path:
        raise Failure("%s is not an element ref." % ref)
    app = find_app(int(pid))
    node = app
    for part in path.split("."):
        if not part.isdigit() or int(part) >= node.get_child_count():
            raise Failure("The element %s is gone; find it again." % ref)
        node = node.get_child_at_index(int(part))
        if node is None:
            raise Failure("The element %s is gone; find it again." % ref)
    return app, node


def locate(text, selection, role, ref):
    needle_text = need(selection, "text")
    prefix = selection.get("prefix") or ""
    suffix = selection.get("suffix") or ""
    needle = prefix + needle_text + suffix
    places = []
    start = text.find(needle)
    while start >= 0 and needle:
        places.append(start)
        start = text.find(needle, start + 1)
    element = "the %s %s" % (role, ref)
    if not places:
        between = " between that prefix and suffix" if prefix or suffix else ""
        raise Failure("\"%s\" is not in %s%s." % (needle_text, element, between))
    if len(places) > 1:
        raise Failure("\"%s\" is in %s %d times; give prefix or suffix, the text right before or "
                      "after it, to say which." % (needle_text, element, len(places)))
    begin = places[0] + len(prefix)
    caret = selection.get("caret")
    if caret == "before":
        return begin, 0
    if caret == "after":
        return begin + len(needle_text), 0
    return begin, len(needle_text)


def handle_act(request):
    at = load_atspi()
    ref = need(request, "ref")
    action = need(request, "action")
    app, acc = resolve(ref)
    role = role_of(acc)
    name = acc.get_name() or ""
    if "role" in request and request["role"] != role:
        raise Failure("The element %s is now a %s, not a %s; find it again."
                      % (ref, role, request["role"]))
    if "name" in request and request["name"] != name:
        raise Failure("The element %s is now %s \"%s\", not \"%s\"; find it again."
                      % (ref, role, name, request["name"]))
    names = action_names(acc)
    if action == "press":
        for wanted in PRESS_ORDER:
            if wanted in names:
                acc.get_action_iface().do_action(names.index(wanted))
                return {}
        if names:
            acc.get_action_iface().do_action(0)
            return {}
        parent = acc.get_parent()
        selection = parent.get_selection_iface() if parent is not None else None
        if selection is not None:
            selection.select_child(acc.get_index_in_parent())
            return {}
        raise Failure("The %s %s cannot be pressed; click() it instead." % (role, ref))
    if action == "focus":
        if role in ("window", "dialog"):
            command(["xdotool", "search", "--onlyvisible", "--pid", str(pid_of(app)),
                     "windowactivate"])
        component = acc.get_component_iface()
        if component is not None:
            component.grab_focus()
        return {}
    if action == "setValue":
        editable = acc.get_editable_text_iface()
        if editable is not None:
            if not editable.set_text_contents(str(request.get("value", "") or "")):
                raise Failure("The desktop control did not accept the value.")
            return {}
        value = acc.get_value_iface()
        if value is not None:
            value.set_current_value(float(request.get("value", 0) or 0))
            return {}
        raise Failure("The %s %s does not take a value; focus() or click() it and type()."
                      % (role, ref))
    if action == "select":
        iface = acc.get_text_iface()
        if iface is None:
            raise Failure("The %s %s has no text to select; click() and drag() over it instead."
                          % (role, ref))
        begin, length = locate(whole_text(iface), need(request, "selection"), role, ref)
        component = acc.get_component_iface()
        if component is None or not component.grab_focus():
            raise Failure("The %s %s cannot be focused." % (role, ref))
        if length == 0:
            done = iface.set_caret_offset(begin)
        elif iface.get_n_selections() > 0:
            done = iface.set_selection(0, begin, begin + length)
        else:
            done = iface.add_selection(begin, begin + length)
        if not done:
            raise Failure("The %s %s does not let its text be selected; click() and drag() over "
                          "it instead." % (role, ref))
        return {}
    if action in names:
        acc.get_action_iface().do_action(names.index(action))
        return {}
    extra = [a for a in names if a not in ORDINARY]
    offered = "; it can " + ", ".join(extra) if extra else ""
    raise Failure("The %s %s cannot %s%s." % (role, ref, action, offered))


def handle_open(request):
    target = str(need(request, "target"))
    if ":" not in target and not target.startswith("/"):
        args = ["gtk-launch", target]
    else:
        args = ["xdg-open", target]
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=OPEN_LIMIT)
    except subprocess.TimeoutExpired:
        return {}
    except OSError as e:
        raise Failure("Could not open %s: %s" % (target, e))
    if done.returncode != 0:
        raise Failure("Could not open %s: %s"
                      % (target, done.stderr.decode("utf-8", "replace").strip()))
    return {}


def xclip(args, data=None):
    # xclip -i stays behind as the clipboard's owner: a pipe on its output would never close.
    out = subprocess.DEVNULL if data is not None else subprocess.PIPE
    return subprocess.run(["xclip", "-selection", "clipboard"] + args, input=data,
                          stdout=out, stderr=subprocess.DEVNULL, timeout=CLIP_LIMIT)


def handle_paste(request):
    text = str(need(request, "text"))
    if shutil.which("xclip") is None:
        raise Failure("Pasting needs xclip, which this machine lacks; type() the text instead.")
    try:
        offered = xclip(["-o", "-t", "TARGETS"]).stdout.decode("utf-8", "replace").split()
    except Exception:
        offered = []
    offered = [t for t in offered if t not in ("TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS")]
    kept = "UTF8_STRING" if "UTF8_STRING" in offered else (
        "image/png" if "image/png" in offered else None)
    if "text/uri-list" in offered or "x-special/gnome-copied-files" in offered or (
            offered and kept is None):
        raise Failure("Pasting would lose what the clipboard holds; type() the text instead.")
    saved = None
    if kept is not None:
        try:
            saved = xclip(["-o", "-t", kept]).stdout
        except Exception:
            saved = None
    try:
        xclip(["-t", "UTF8_STRING", "-i"], text.encode("utf-8"))
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+v"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=CLIP_LIMIT)
    finally:
        time.sleep(PASTE_SETTLE)
        try:
            if saved is not None:
                restored = xclip(["-t", kept, "-i"], saved)
            else:
                restored = xclip(["-t", "UTF8_STRING", "-i"], b"")
            ok = restored.returncode == 0
        except Exception:
            ok = False
    if not ok:
        raise Failure("The text went in, but the clipboard could not be put back.")
    return {}


HANDLERS = {"apps": handle_apps, "tree": handle_tree, "act": handle_act, "open": handle_open,
            "paste": handle_paste}


def become_sudo_user():
    user = os.environ.get("SUDO_USER")
    if os.geteuid() != 0 or not user:
        return
    import pwd
    entry = pwd.getpwnam(user)
    os.setgroups([])
    os.setgid(entry.pw_gid)
    os.setuid(entry.pw_uid)
    os.environ["HOME"] = entry.pw_dir


def join_session():
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return
    user = os.environ.get("SUDO_USER") or str(os.getuid())
    for pid in command(["pgrep", "-u", user, "xfce4-session"]).split():
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                for item in f.read().split(b"\0"):
                    if item.startswith(b"DBUS_SESSION_BUS_ADDRESS="):
                        os.environ["DBUS_SESSION_BUS_ADDRESS"] = item.split(b"=", 1)[1].decode()
                        return
        except Exception:
            continue


def main():
    warnings.simplefilter("ignore")
    request = json.loads(sys.stdin.read())
    become_sudo_user()
    join_session()
    try:
        if not isinstance(request, dict):
            raise Failure("the request is not an object")
        handler = HANDLERS.get(need(request, "type"))
        if handler is None:
            raise Failure("unknown request type %s" % request.get("type"))
        answer = handler(request)
        answer["ok"] = True
    except Failure as e:
        answer = {"ok": False, "error": str(e)}
    except Exception as e:
        answer = {"ok": False, "error": str(e) or type(e).__name__}
    sys.stdout.write(json.dumps(answer, ensure_ascii=False, separators=(",", ":")) + "\n")


main()
