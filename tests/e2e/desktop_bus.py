"""Client of the fake desktop session bus (tovisk-desktop-bus-fake): it looks at and drives what
the shell shows on the desktop (tray item and menu, notifications, launcher badges) through the
fake's control socket, one JSON request and one JSON answer per line."""

import json
import socket


class DesktopBusError(AssertionError):
    """The fake answered a request with an error (a timeout, a failed D-Bus call...)."""


class DesktopBus:
    def __init__(self, path, timeout=30):
        self.path = path
        self.timeout = timeout
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")

    def request(self, cmd, timeout=None, **fields):
        """Sends one request and returns its answer; raises DesktopBusError when it failed."""
        self.sock.settimeout(timeout or self.timeout)
        self.file.write(json.dumps({"cmd": cmd, **fields}).encode() + b"\n")
        self.file.flush()
        line = self.file.readline()
        if not line:
            raise DesktopBusError("the desktop bus fake closed its control socket")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise DesktopBusError(f"{cmd}: {answer.get('error')}")
        return answer

    def state(self):
        """Everything recorded: items, unregistered, notifications, closed, launcher."""
        return self.request("state")

    def wait(self, what, count=1, timeout=10):
        """Waits until there are at least `count` records of `what` ("items", "notifications",
        "launcher", "closed" or "unregistered") and returns them."""
        self.request("wait", timeout=timeout + 10, what=what, count=count,
                     timeout_ms=int(timeout * 1000))
        return self.state()[what]

    def notifications(self):
        return self.state()["notifications"]

    def launcher(self):
        return self.state()["launcher"]

    def item_properties(self, index=0):
        return self.request("item_properties", index=index)["properties"]

    def item_call(self, method, x=0, y=0, index=0):
        """Calls Activate, SecondaryActivate or ContextMenu on the tray item."""
        self.request("item_call", method=method, x=x, y=y, index=index)

    def menu_layout(self, index=0):
        """The item's menu as a tree of {"id", "props", "children"}."""
        return self.request("menu_layout", index=index)["layout"]

    def menu_items(self, index=0):
        """The menu's top-level entries, with dbusmenu's defaults filled in."""
        return [menu_entry(child) for child in self.menu_layout(index)["children"]]

    def click(self, label_or_id, index=0):
        """Clicks a menu entry, found by its label (mnemonic underscores ignored, at any depth)
        when given a string. Returns the entry's id."""
        entry_id = label_or_id
        if isinstance(label_or_id, str):
            entry_id = find_by_label(self.menu_layout(index), label_or_id)
            if entry_id is None:
                raise DesktopBusError(f"no menu entry labelled {label_or_id!r}")
        self.request("menu_click", index=index, id=entry_id)
        return entry_id

    def invoke_action(self, notification_id, key="default"):
        """As if the user chose an action of a notification; the notification then closes."""
        self.request("invoke_action", id=notification_id, key=key)

    def own_watcher(self):
        """Has a fake started with watcher=False own the tray watcher now."""
        self.request("own_watcher")

    def close(self):
        self.file.close()
        self.sock.close()


def plain_label(label):
    """A dbusmenu label without its mnemonic marks ("_Quit" is "Quit", "__" is "_")."""
    return label.replace("__", "\0").replace("_", "").replace("\0", "_")


def menu_entry(node):
    props = node["props"]
    return {
        "id": node["id"],
        "label": plain_label(props.get("label", "")),
        "type": props.get("type", "standard"),
        "toggle_type": props.get("toggle-type", ""),
        "toggle_state": props.get("toggle-state", -1),
        "enabled": props.get("enabled", True),
        "visible": props.get("visible", True),
    }


def find_by_label(node, label):
    for child in node["children"]:
        if label in (child["props"].get("label"), plain_label(child["props"].get("label", ""))):
            return child["id"]
        found = find_by_label(child, label)
        if found is not None:
            return found
    return None
