// Tovisk sample web app: title bar, sidebar, client-side routes, and the desktop hooks
// (window.__TOVISK_DESKTOP__ and window.__TOVISK_IPC__) used when it runs inside Tovisk Desktop.
// Plain script, no build step, no requests beyond this origin.
(function () {
  "use strict";

  // The first thing the page's script does: say that it runs. Start-up measurements time this
  // report, the same way in every browser, before the page does any work of its own.
  try {
    fetch("/_api/__report", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ ran: true, path: location.pathname, time: Date.now() })
    }).then(function (r) { return r.json(); }).then(function (answer) {
      // Only actions posted after this report: the stand-in's sequence numbers grow for the
      // whole run.
      if (answer && typeof answer.seq === "number") followActions(answer.seq);
    }).catch(function () {});
  } catch (e) {
    // Reporting is best effort.
  }

  var INVOKE_WAIT_MS = 3000;

  // ---------------------------------------------------------------- sample data

  var APPS = [
    { id: "inventory-tracker", name: "Inventory Tracker", status: "Live", updated: "2 hours ago",
      about: "Stock levels across three warehouses with low-stock alerts." },
    { id: "support-desk", name: "Support Desk", status: "Building", updated: "just now",
      about: "Shared inbox with triage rules and reply drafts." },
    { id: "field-notes", name: "Field Notes", status: "Live", updated: "yesterday",
      about: "Offline-first notes for site visits, synced when back online." },
    { id: "invoice-flow", name: "Invoice Flow", status: "Draft", updated: "3 days ago",
      about: "Turns purchase orders into invoices and chases late payments." }
  ];

  var CHATS = [
    { id: "c-1042", title: "Low-stock alerts by email", messages: [
      ["me", "Can the inventory app email me when anything drops under 20 units?"],
      ["ai", "Yes. I added a nightly check and an email digest. Want Slack as well?"]
    ] },
    { id: "c-1039", title: "Support Desk triage rules", messages: [
      ["me", "Route refund requests to Priya."],
      ["ai", "Done. Refund requests now go to Priya and get the Billing tag."]
    ] },
    { id: "c-1031", title: "Invoice PDF layout", messages: [
      ["me", "Put the logo top left and the totals in bold."],
      ["ai", "Updated the template. The preview is ready in Invoice Flow."]
    ] }
  ];

  var JOBS = [
    { id: "job-318", app: "Support Desk", step: "Build", status: "Running", started: "1 min ago" },
    { id: "job-317", app: "Inventory Tracker", step: "Deploy", status: "Succeeded", started: "2 h ago" },
    { id: "job-316", app: "Invoice Flow", step: "Tests", status: "Failed", started: "3 days ago" },
    { id: "job-315", app: "Field Notes", step: "Deploy", status: "Succeeded", started: "yesterday" }
  ];

  var TEAM = [
    { name: "Dana Developer", email: "dev@tovisk.test", role: "Owner" },
    { name: "Priya Raman", email: "priya@tovisk.test", role: "Admin" },
    { name: "Jonas Berg", email: "jonas@tovisk.test", role: "Builder" },
    { name: "Amara Okafor", email: "amara@tovisk.test", role: "Viewer" }
  ];

  var CONNECTORS = [
    { name: "GitHub", detail: "Push app source to a repository", connected: true },
    { name: "Slack", detail: "Post alerts and job results", connected: true },
    { name: "PostgreSQL", detail: "Use an existing database", connected: false },
    { name: "Google Drive", detail: "Read spreadsheets and documents", connected: false }
  ];

  var NAV = [
    { path: "/dashboard", label: "Dashboard", icon: "M3 3h7v7H3zM14 3h7v4h-7zM14 11h7v10h-7zM3 14h7v7H3z" },
    { path: "/chat", label: "Chat", icon: "M4 5h16v11H9l-5 4z" },
    { path: "/apps", label: "Apps", icon: "M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z" },
    { path: "/jobs", label: "Jobs", icon: "M12 3v4M12 17v4M3 12h4M17 12h4M6 6l2.5 2.5M15.5 15.5L18 18M6 18l2.5-2.5M15.5 8.5L18 6" },
    { path: "/team", label: "Team", icon: "M9 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM3 20c0-3.3 2.7-6 6-6s6 2.7 6 6M16 5.5a3 3 0 0 1 0 5.5M18 14c2 .8 3 3 3 6" },
    { path: "/connectors", label: "Connectors", icon: "M9 7V3M15 7V3M7 7h10v4a5 5 0 0 1-10 0zM12 16v5" },
    { path: "/settings", label: "Settings", icon: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12l2-1-1-3-2 .2-1.3-1.3.2-2-3-1-1 2h-1.8l-1-2-3 1 .2 2L6 8.2 4 8 3 11l2 1v0l-2 1 1 3 2-.2 1.3 1.3-.2 2 3 1 1-2h1.8l1 2 3-1-.2-2 1.3-1.3 2 .2 1-3z" }
  ];

  // ---------------------------------------------------------------- small helpers

  var SVG_NS = "http://www.w3.org/2000/svg";

  function h(tag, attrs) {
    var el = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (key) {
        var value = attrs[key];
        if (value === null || value === undefined || value === false) return;
        if (key === "text") el.textContent = value;
        else if (key === "className") el.className = value;
        else if (key.slice(0, 2) === "on") el.addEventListener(key.slice(2), value);
        else el.setAttribute(key, value === true ? "" : String(value));
      });
    }
    for (var i = 2; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  }

  function append(el, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(el, c); }); return; }
    el.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
  }

  function svg(className, paths, viewBox) {
    var el = document.createElementNS(SVG_NS, "svg");
    el.setAttribute("viewBox", viewBox || "0 0 12 12");
    el.setAttribute("aria-hidden", "true");
    if (className) el.setAttribute("class", className);
    paths.forEach(function (d) {
      var p = document.createElementNS(SVG_NS, "path");
      p.setAttribute("d", d);
      el.appendChild(p);
    });
    return el;
  }

  function currentPath() {
    return location.pathname.replace(/\/+$/, "") || "/";
  }

  function findApp(id) {
    for (var i = 0; i < APPS.length; i++) if (APPS[i].id === id) return APPS[i];
    return null;
  }

  function findChat(id) {
    for (var i = 0; i < CHATS.length; i++) if (CHATS[i].id === id) return CHATS[i];
    return null;
  }

  function statusPill(status) {
    var kind = /live|succeeded|connected/i.test(status) ? "ok"
      : /running|building/i.test(status) ? "run"
      : /failed/i.test(status) ? "fail" : "";
    return h("span", { className: "pill " + kind, text: status });
  }

  function link(path, attrs) {
    var a = h("a", Object.assign({ href: path, "data-link": true }, attrs || {}));
    for (var i = 2; i < arguments.length; i++) append(a, arguments[i]);
    return a;
  }

  // ---------------------------------------------------------------- desktop hooks

  function desktopBridge() {
    try {
      var bridge = window.__TOVISK_DESKTOP__;
      return bridge && typeof bridge === "object" ? bridge : null;
    } catch (e) {
      return null;
    }
  }

  function ipc() {
    try {
      var value = window.__TOVISK_IPC__;
      return value && (typeof value === "object" || typeof value === "function") ? value : null;
    } catch (e) {
      return null;
    }
  }

  // Calls window.__TOVISK_IPC__.window[name]() when it exists; always resolves, never throws.
  function callWindow(name) {
    try {
      var api = ipc();
      var win = api && api.window;
      if (!win || typeof win[name] !== "function") return Promise.resolve(undefined);
      return Promise.resolve(win[name]()).catch(function () { return undefined; });
    } catch (e) {
      return Promise.resolve(undefined);
    }
  }

  function callBridge(name) {
    try {
      var bridge = desktopBridge();
      if (!bridge || typeof bridge[name] !== "function") return;
      var result = bridge[name]();
      if (result && typeof result.catch === "function") result.catch(function () {});
    } catch (e) {
      // The desktop bridge is optional; the page works without it.
    }
  }

  // Keeps the value if it survives JSON; otherwise its string form.
  function jsonSafe(value) {
    if (value === undefined) return null;
    try {
      var text = JSON.stringify(value);
      return text === undefined ? null : JSON.parse(text);
    } catch (e) {
      try { return String(value); } catch (e2) { return null; }
    }
  }

  function settleInvoke() {
    var api = ipc();
    if (!api) return Promise.resolve(null);
    return new Promise(function (resolve) {
      var done = false;
      function finish(result) {
        if (done) return;
        done = true;
        resolve(result);
      }
      setTimeout(function () { finish({ ok: false, error: "timed out after " + INVOKE_WAIT_MS + " ms" }); },
        INVOKE_WAIT_MS);
      try {
        Promise.resolve(api.invoke("app:version", {})).then(
          function (v) { finish({ ok: true, value: jsonSafe(v) }); },
          function (e) { finish({ ok: false, error: String(e) }); });
      } catch (e) {
        finish({ ok: false, error: String(e) });
      }
    });
  }

  function postReport(obj) {
    var body;
    try {
      body = JSON.stringify(obj === undefined ? null : obj);
    } catch (e) {
      body = JSON.stringify({ error: "report not serialisable: " + String(e) });
    }
    try {
      return fetch("/_api/__report", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: body,
        credentials: "same-origin",
        cache: "no-store"
      }).then(function (r) { return r.ok; }, function () { return false; });
    } catch (e) {
      return Promise.resolve(false);
    }
  }

  function loadReport() {
    var bridge = desktopBridge();
    var keys = [];
    var update = null;
    var webOrigin = null;
    if (bridge) {
      try { keys = Object.keys(bridge); } catch (e) { keys = []; }
      try { update = jsonSafe(bridge.update); } catch (e) { update = null; }
      try { webOrigin = jsonSafe(bridge.webOrigin); } catch (e) { webOrigin = null; }
    }
    return settleInvoke().then(function (invoke) {
      return {
        loaded: true,
        path: location.pathname,
        href: location.href,
        userAgent: navigator.userAgent,
        hasBridge: bridge !== null,
        bridgeKeys: keys,
        update: update,
        webOrigin: webOrigin,
        hasIpc: ipc() !== null,
        invoke: invoke,
        time: Date.now()
      };
    });
  }

  // ---------------------------------------------------------------- title bar

  var maxButton = null;

  function setMaximized(isMax) {
    if (!maxButton) return;
    maxButton.classList.toggle("is-max", isMax);
    var label = isMax ? "Restore" : "Maximize";
    maxButton.setAttribute("aria-label", label);
    maxButton.setAttribute("title", label);
  }

  function refreshMaximized() {
    callWindow("isMaximized").then(function (v) { setMaximized(v === true); });
  }

  function titleBar() {
    var mark = svg("brand-mark", ["M2 3h12v3H9.5v8h-3V6H2z"], "0 0 16 16");
    mark.firstChild.setAttribute("fill", "#d9560b");

    maxButton = h("button", { id: "caption-max", className: "caption", type: "button",
      "aria-label": "Maximize", title: "Maximize",
      onclick: function () { callWindow("toggleMaximize").then(refreshMaximized); } },
      svg("icon-max", ["M1.5 1.5h9v9h-9z"]),
      svg("icon-restore", ["M1.5 3.5h7v7h-7z", "M3.5 3.5v-2h7v7h-2"]));

    return h("header", { className: "titlebar" },
      h("div", { className: "titlebar-drag", "data-tovisk-drag-region": true },
        mark,
        h("span", { className: "brand", text: "Tovisk" }),
        h("span", { className: "titlebar-route", id: "titlebar-route" })),
      h("div", { className: "captions" },
        h("button", { id: "caption-min", className: "caption", type: "button",
          "aria-label": "Minimize", title: "Minimize",
          onclick: function () { callWindow("minimize"); } },
          svg(null, ["M1 6.5h10"])),
        maxButton,
        h("button", { id: "caption-close", className: "caption close", type: "button",
          "aria-label": "Close", title: "Close",
          onclick: function () { callWindow("close"); } },
          svg(null, ["M1.5 1.5l9 9", "M10.5 1.5l-9 9"]))));
  }

  // ---------------------------------------------------------------- pages

  function page(title, subtitle) {
    var nodes = [h("h1", { id: "route-heading", text: title })];
    if (subtitle) nodes.push(h("p", { className: "subtitle", text: subtitle }));
    for (var i = 2; i < arguments.length; i++) nodes.push(arguments[i]);
    return { title: title, nodes: nodes };
  }

  function dashboardPage() {
    var running = JOBS.filter(function (j) { return j.status === "Running"; }).length;
    return page("Dashboard", user ? "Welcome back, " + user.name.split(" ")[0] + "." : "Your workspace at a glance.",
      h("div", { className: "grid" },
        h("div", { className: "card" }, h("div", { className: "card-meta", text: "Apps" }),
          h("div", { className: "stat", text: String(APPS.length) })),
        h("div", { className: "card" }, h("div", { className: "card-meta", text: "Jobs running" }),
          h("div", { className: "stat", text: String(running) })),
        h("div", { className: "card" }, h("div", { className: "card-meta", text: "Team members" }),
          h("div", { className: "stat", text: String(TEAM.length) }))),
      h("h2", { text: "Recent apps" }),
      h("div", { className: "grid" }, APPS.slice(0, 3).map(appCard)),
      h("h2", { text: "Recent chats" }),
      h("div", { className: "grid" }, CHATS.map(function (c) {
        return link("/chat/" + c.id, { className: "card" },
          h("div", { className: "card-title", text: c.title }),
          h("div", { className: "card-meta", text: c.messages.length + " messages" }));
      })));
  }

  function appCard(app) {
    return link("/apps/" + app.id, { className: "card", "data-app-id": app.id },
      h("div", { className: "card-title", text: app.name }),
      h("div", { className: "card-meta" }, statusPill(app.status), " · updated " + app.updated));
  }

  function chatPage(id) {
    var chat = id ? findChat(id) : null;
    var list = h("div", { className: "chat-list" }, CHATS.map(function (c) {
      return link("/chat/" + c.id, { className: "nav-link" + (c.id === id ? " active" : "") }, c.title);
    }));
    var thread = h("div", { className: "chat-thread" });
    if (id && !chat) {
      thread.appendChild(h("p", { className: "subtitle", text: "This conversation isn't here any more." }));
    } else if (chat) {
      chat.messages.forEach(function (m) {
        thread.appendChild(h("div", { className: "bubble" + (m[0] === "me" ? " me" : ""), text: m[1] }));
      });
    } else {
      thread.appendChild(h("p", { className: "subtitle", text: "Describe the app you want, and Tovisk builds it." }));
    }
    thread.appendChild(h("div", { className: "composer" },
      h("textarea", { id: "composer", placeholder: "Message Tovisk…", rows: 2 }),
      h("button", { className: "button primary", type: "button", text: "Send" }),
      h("button", { id: "reply-later", className: "button", type: "button", text: "Answer in 5 s",
        title: "Sends a reply notification in five seconds; close or leave the window to see it",
        onclick: function () { replyLater(id, 5); } })));
    var result = page("Chat", chat ? chat.title : (id ? "Conversation " + id : "New conversation"),
      h("div", { className: "chat-layout" }, list, thread));
    result.title = chat ? chat.title : "Chat";
    return result;
  }

  function appsPage() {
    return page("Apps", "Everything your team has built with Tovisk.",
      h("div", { className: "grid" }, APPS.map(appCard)));
  }

  function appPage(id) {
    var app = findApp(id);
    if (!app) {
      return page(id, "This app isn't in your workspace.", link("/apps", { className: "button" }, "All apps"));
    }
    return page(app.name, app.about,
      h("div", { className: "field" }, h("span", { text: "Status" }), statusPill(app.status)),
      h("div", { className: "field" }, h("span", { text: "Last change" }), h("span", { text: app.updated })),
      h("div", { className: "field" }, h("span", { text: "App id" }), h("code", { text: app.id })),
      h("h2", { text: "Actions" }),
      h("div", { className: "grid" },
        link("/chat", { className: "card" }, h("div", { className: "card-title", text: "Change this app" }),
          h("div", { className: "card-meta", text: "Describe what to change in Chat" })),
        link("/jobs", { className: "card" }, h("div", { className: "card-title", text: "See its jobs" }),
          h("div", { className: "card-meta", text: "Builds, tests and deploys" }))));
  }

  function jobsPage() {
    return page("Jobs", "Builds, tests and deploys across your apps.",
      h("table", { className: "table" },
        h("thead", null, h("tr", null, ["Job", "App", "Step", "Status", "Started"].map(function (t) {
          return h("th", { text: t });
        }))),
        h("tbody", null, JOBS.map(function (j) {
          return h("tr", null, h("td", null, h("code", { text: j.id })), h("td", { text: j.app }),
            h("td", { text: j.step }), h("td", null, statusPill(j.status)), h("td", { text: j.started }));
        }))));
  }

  function teamPage() {
    return page("Team", "People who can see and change your apps.",
      h("table", { className: "table" },
        h("thead", null, h("tr", null, h("th", { text: "Name" }), h("th", { text: "Email" }), h("th", { text: "Role" }))),
        h("tbody", null, TEAM.map(function (m) {
          return h("tr", null, h("td", { text: m.name }), h("td", { text: m.email }), h("td", { text: m.role }));
        }))));
  }

  function connectorsPage() {
    return page("Connectors", "Services your apps can use.",
      h("div", { className: "grid" }, CONNECTORS.map(function (c) {
        return h("div", { className: "card" },
          h("div", { className: "card-title", text: c.name }),
          h("div", { className: "card-meta", text: c.detail }),
          h("div", { style: "margin-top:10px" }, c.connected ? statusPill("Connected")
            : h("button", { className: "button", type: "button", text: "Connect" })));
      })));
  }

  function settingsPage() {
    var who = user || { name: "—", email: "—", plan: "—" };
    return page("Settings", "Your account and this workspace.",
      h("h2", { text: "Account" }),
      h("div", { className: "field" }, h("span", { text: "Name" }), h("span", { text: who.name })),
      h("div", { className: "field" }, h("span", { text: "Email" }), h("span", { text: who.email })),
      h("div", { className: "field" }, h("span", { text: "Plan" }), h("span", { text: String(who.plan) })),
      h("h2", { text: "Desktop" }),
      h("div", { className: "field" }, h("span", { text: "Running in Tovisk Desktop" }),
        h("span", { text: desktopBridge() ? "Yes" : "No" })),
      h("div", { className: "field" }, h("span", { text: "Application menu" }),
        h("button", { className: "button", type: "button", text: "Open",
          onclick: function () { callBridge("openAppMenu"); } })));
  }

  function notFoundPage() {
    return page("Not found", "There is nothing at " + location.pathname + ".",
      link("/dashboard", { className: "button" }, "Go to Dashboard"));
  }

  function resolve(path) {
    var m;
    if (path === "/" || path === "/dashboard") return dashboardPage();
    if (path === "/chat") return chatPage(null);
    if ((m = /^\/chat\/([^/]+)$/.exec(path))) return chatPage(decodeURIComponent(m[1]));
    if (path === "/apps") return appsPage();
    if ((m = /^\/apps\/([^/]+)$/.exec(path))) return appPage(decodeURIComponent(m[1]));
    if (path === "/jobs") return jobsPage();
    if (path === "/team") return teamPage();
    if (path === "/connectors") return connectorsPage();
    if (path === "/settings") return settingsPage();
    return notFoundPage();
  }

  // ---------------------------------------------------------------- shell of the page

  var root = null;
  var mainEl = null;
  var navLinks = [];
  var userEl = null;
  var user = null;

  function sidebar() {
    navLinks = NAV.map(function (item) {
      return link(item.path, { className: "nav-link", "data-nav": item.path },
        svg(null, [item.icon], "0 0 24 24"), h("span", { text: item.label }));
    });
    userEl = h("div", { className: "sidebar-user" });
    return h("nav", { className: "sidebar", "aria-label": "Main" }, navLinks,
      h("div", { className: "sidebar-spacer" }), userEl);
  }

  function renderUser() {
    if (!userEl) return;
    userEl.textContent = "";
    if (!user) {
      userEl.appendChild(h("span", { text: "Not signed in" }));
      return;
    }
    var initials = user.name.split(/\s+/).map(function (w) { return w.charAt(0); }).join("").slice(0, 2);
    userEl.appendChild(h("div", { className: "avatar", text: initials.toUpperCase() }));
    userEl.appendChild(h("div", null, h("div", { text: user.name, style: "color:#1d1b17" }),
      h("div", { text: user.email })));
  }

  function render() {
    var path = currentPath();
    var view = resolve(path);
    mainEl.textContent = "";
    mainEl.setAttribute("data-route", path);
    append(mainEl, view.nodes);
    mainEl.scrollTop = 0;
    document.title = view.title + " · Tovisk";
    var routeLabel = document.getElementById("titlebar-route");
    if (routeLabel) routeLabel.textContent = view.title;
    navLinks.forEach(function (a) {
      var target = a.getAttribute("data-nav");
      var active = path === target || path.indexOf(target + "/") === 0 ||
        (path === "/" && target === "/dashboard");
      a.classList.toggle("active", active);
    });
  }

  function navigate(path, replace) {
    try {
      if (replace) history.replaceState(null, "", path);
      else if (path !== location.pathname + location.search) history.pushState(null, "", path);
    } catch (e) {
      location.assign(path);
      return;
    }
    render();
  }

  function onLinkClick(event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey ||
        event.shiftKey || event.altKey) return;
    var a = event.target && event.target.closest ? event.target.closest("a[data-link]") : null;
    if (!a) return;
    var url = new URL(a.getAttribute("href"), location.href);
    if (url.origin !== location.origin) return;
    event.preventDefault();
    navigate(url.pathname + url.search);
  }

  // ---------------------------------------------------------------- command palette

  var palette = null;

  function closePalette() {
    if (palette && palette.parentNode) palette.parentNode.removeChild(palette);
    palette = null;
  }

  function openPalette() {
    if (palette) return;
    var items = NAV.map(function (n) { return { label: "Go to " + n.label, path: n.path }; })
      .concat(APPS.map(function (a) { return { label: "Open " + a.name, path: "/apps/" + a.id }; }));
    var selected = 0;
    var list = h("ul");
    var input = h("input", { type: "text", placeholder: "Type a command…", "aria-label": "Command" });
    function shown() {
      var q = input.value.trim().toLowerCase();
      return items.filter(function (i) { return i.label.toLowerCase().indexOf(q) !== -1; });
    }
    function draw() {
      var visible = shown();
      if (selected >= visible.length) selected = Math.max(0, visible.length - 1);
      list.textContent = "";
      visible.forEach(function (item, index) {
        list.appendChild(h("li", { className: index === selected ? "selected" : "", text: item.label,
          onclick: function () { closePalette(); navigate(item.path); } }));
      });
    }
    input.addEventListener("input", function () { selected = 0; draw(); });
    input.addEventListener("keydown", function (e) {
      var visible = shown();
      if (e.key === "ArrowDown") { selected = Math.min(selected + 1, visible.length - 1); draw(); e.preventDefault(); }
      else if (e.key === "ArrowUp") { selected = Math.max(selected - 1, 0); draw(); e.preventDefault(); }
      else if (e.key === "Enter" && visible[selected]) { closePalette(); navigate(visible[selected].path); }
    });
    palette = h("div", { className: "palette-backdrop", id: "command-palette",
      onclick: function (e) { if (e.target === palette) closePalette(); } },
      h("div", { className: "palette", role: "dialog", "aria-label": "Command palette" }, input, list));
    draw();
    root.appendChild(palette);
    input.focus();
  }

  // ---------------------------------------------------------------- start

  function loadUser() {
    try {
      fetch("/_api/me", { credentials: "same-origin", cache: "no-store" })
        .then(function (r) { return r.ok ? r.json() : null; })
        .then(function (u) {
          user = u && typeof u.name === "string" ? u : null;
          renderUser();
          var path = currentPath();
          if (path === "/" || path === "/dashboard" || path === "/settings") render();
        })
        .catch(function () { renderUser(); });
    } catch (e) {
      renderUser();
    }
  }

  // The user's apps, for the tray's menu.
  function sendTrayApps() {
    try {
      var bridge = desktopBridge();
      if (!bridge || typeof bridge.setTrayApps !== "function") return;
      bridge.setTrayApps(APPS.map(function (a) { return { id: a.id, name: a.name }; }));
    } catch (e) {
      // Optional, like every desktop hook.
    }
  }

  // Pretends an answer takes a while, so that it can arrive while the window is in the background.
  function replyLater(chatId, seconds) {
    setTimeout(function () {
      try {
        var bridge = desktopBridge();
        if (bridge && typeof bridge.notifyReplyReady === "function") {
          var done = bridge.notifyReplyReady("Tovisk", "Your answer is ready.", chatId ? "/chat/" + chatId : "/chat");
          if (done && typeof done.catch === "function") done.catch(function () {});
        }
      } catch (e) {
        // Optional, like every desktop hook.
      }
    }, seconds * 1000);
  }

  function start() {
    try {
      build();
    } catch (e) {
      // Whatever failed to draw, the shell still needs to hear that the page is up.
    }

    // First render is on screen: let the shell lift its splash, then tell the dev service. Pages
    // under /no-ready/ keep quiet, so tests can see what happens when a page never says so.
    if (location.pathname.indexOf("/no-ready/") !== 0) callBridge("startupReady");
    sendTrayApps();
    loadReport().then(function (report) {
      window.toviskSample.lastReport = report;
      return postReport(report);
    }).catch(function () {});
  }

  function build() {
    root = document.getElementById("root");
    if (!root) {
      root = h("div", { id: "root" });
      document.body.appendChild(root);
    }
    try {
      if (/Mac OS X/.test(navigator.userAgent)) document.documentElement.classList.add("mac");
    } catch (e) {
      // Keep the Windows-style title bar.
    }

    mainEl = h("main", { className: "main", id: "main" });
    root.textContent = "";
    root.appendChild(titleBar());
    root.appendChild(h("div", { className: "frame" }, sidebar(), mainEl));
    renderUser();
    render();

    document.addEventListener("click", onLinkClick);
    window.addEventListener("popstate", render);
    window.addEventListener("resize", refreshMaximized);
    window.addEventListener("keydown", function (e) {
      if ((e.ctrlKey || e.metaKey) && (e.key === "k" || e.key === "K")) { e.preventDefault(); openPalette(); }
      else if (e.key === "Escape") closePalette();
    });
    // Every event the shell sends is also reported, so tests can see what arrived and where.
    var eventCount = 0;
    ["tovisk:snap-hover", "tovisk:open-command-palette", "tovisk:close-command-palette",
     "tovisk:toggle-sidebar-collapsed", "tovisk:new-chat", "tovisk:focus-composer"].forEach(function (name) {
      window.addEventListener(name, function (e) {
        // Reports travel as separate requests and may arrive out of order; "n" keeps the order
        // in which the page heard the events.
        eventCount += 1;
        postReport({ event: name, detail: e && e.detail !== undefined ? jsonSafe(e.detail) : null,
                     path: location.pathname, n: eventCount });
      });
    });
    // A primary press on a drag region (the title bar) is reported too: by then the page has
    // asked the shell to move the window, so tests know when that request is on its way.
    document.addEventListener("mousedown", function (e) {
      var t = e.target;
      if (e.button === 0 && t && t.hasAttribute && t.hasAttribute("data-tovisk-drag-region")) {
        postReport({ dragPress: e.detail, path: location.pathname });
      }
    });
    // Update statuses are reported under a key of their own, as every page load brings one.
    window.addEventListener("tovisk:desktop-update", function (e) {
      postReport({ update: e && e.detail !== undefined ? jsonSafe(e.detail) : null,
                   bridgeUpdate: jsonSafe(window.__TOVISK_DESKTOP__ && window.__TOVISK_DESKTOP__.update),
                   path: location.pathname });
    });
    window.addEventListener("tovisk:snap-hover", function (e) {
      if (maxButton) maxButton.classList.toggle("snap-hover", !!(e && e.detail === true));
    });
    window.addEventListener("tovisk:open-command-palette", openPalette);
    window.addEventListener("tovisk:close-command-palette", closePalette);
    window.addEventListener("tovisk:toggle-sidebar-collapsed", function () {
      root.classList.toggle("sidebar-collapsed");
    });
    window.addEventListener("tovisk:new-chat", function () {
      if (currentPath() !== "/chat") navigate("/chat");
      var composer = document.getElementById("composer");
      if (composer) { composer.value = ""; composer.focus(); }
    });
    window.addEventListener("tovisk:focus-composer", function () {
      var composer = document.getElementById("composer");
      if (composer) composer.focus();
    });

    refreshMaximized();
    loadUser();
  }

  // Remote control for end-to-end tests: actions posted to the stand-in as reports of the form
  // {"action": {...}} are carried out here, one at a time, and acknowledged with {"done": id}.
  function followActions(since) {
    var url = "/_api/__wait_report?key=action&timeout_ms=25000&since=" + since;
    fetch(url).then(function (r) { return r.ok ? r.json() : null; }).then(function (entry) {
      var next = since;
      if (entry && entry.report && entry.report.action) {
        next = entry.seq;
        var a = entry.report.action;
        var id = a.id === undefined ? null : a.id;
        var finish = function (extra) {
          var ack = { done: id, href: location.href };
          for (var k in extra || {}) ack[k] = extra[k];
          return postReport(ack);
        };
        try {
          // Actions that may take the page elsewhere acknowledge first and act once the
          // acknowledgement is delivered: a report sent while the page unloads is cancelled with
          // it, and whoever waits for it would never hear back.
          if (a.assign) {
            var target = a.assign;
            finish().then(function () { location.assign(target); });
          } else if (a.click) {
            var click = a.click;
            finish().then(function () {
              var link = document.createElement("a");
              link.href = click.href;
              if (click.target) link.target = click.target;
              document.body.appendChild(link);
              link.click();
              link.remove();
            });
          } else if (a.open) {
            window.open(a.open);
            finish();
          } else if (a.fetch) {
            fetch(a.urlObject ? new URL(a.fetch, location.href) : a.fetch)
              .then(function (r) { return r.text().then(function (t) { finish({ status: r.status, body: t }); }); })
              .catch(function (e) { finish({ error: String(e) }); });
          } else if (a.xhr) {
            var xhr = new XMLHttpRequest();
            xhr.open("GET", a.xhr);
            xhr.onloadend = function () { finish({ status: xhr.status, body: xhr.responseText }); };
            xhr.send();
          } else if (a.eventsource) {
            // The stand-in's answer is not an event stream; what counts is that the request
            // arrives. The source is closed at its first error.
            var source = new EventSource(a.eventsource);
            source.onerror = function () { source.close(); finish({ opened: true }); };
          } else if (a.enroll !== undefined) {
            var bridge = window.__TOVISK_DESKTOP__;
            var ipc = window.__TOVISK_IPC__;
            bridge.enrollRunner(a.enroll);
            // The bridge swallows the outcome; ask the shell directly to report it.
            ipc.invoke("runner_enroll", { token: String(a.enroll) })
              .then(function () { return ipc.invoke("runner_status", {}); })
              .then(function (busy) { finish({ enrolled: true, busy: busy }); },
                    function (e) { finish({ error: String(e) }); });
          } else if (a.frame) {
            // An iframe ("srcdoc", "data", "blob" or an address) whose document tells this page
            // that it loaded; the acknowledgement waits for that message.
            var frame = document.createElement("iframe");
            var onMessage = function (e) {
              if (e.source !== frame.contentWindow || e.data !== "frame-loaded") return;
              window.removeEventListener("message", onMessage);
              frame.remove();
              finish({ loaded: true });
            };
            window.addEventListener("message", onMessage);
            var doc = "<script>parent.postMessage('frame-loaded','*')<\/script>";
            if (a.frame === "srcdoc") frame.srcdoc = doc;
            else if (a.frame === "data") frame.src = "data:text/html," + encodeURIComponent(doc);
            else if (a.frame === "blob") frame.src = URL.createObjectURL(new Blob([doc], { type: "text/html" }));
            else frame.src = a.frame;
            document.body.appendChild(frame);
          } else if (a.element) {
            // An element made from HTML (in place of the one made before under the same name),
            // fixed where the style puts it; reports its box.
            var holderId = "test-element-" + String(a.element.name || "");
            var holder = document.getElementById(holderId) || document.createElement("div");
            holder.id = holderId;
            holder.setAttribute("style", "position:fixed;z-index:1000;" + String(a.element.style || ""));
            holder.innerHTML = String(a.element.html);
            document.body.appendChild(holder);
            var placed = holder.firstElementChild.getBoundingClientRect();
            finish({ rect: { x: placed.left, y: placed.top, width: placed.width, height: placed.height } });
          } else if (a.scroll) {
            // Scrolls the first child of a named element (see `element`) to a position.
            var scrolled = document.getElementById("test-element-" + String(a.scroll.name || ""));
            scrolled.firstElementChild.scrollTop = Number(a.scroll.top || 0);
            finish({ top: scrolled.firstElementChild.scrollTop });
          } else if (a.metrics) {
            // What the page sees of its window's size and zoom.
            finish({ devicePixelRatio: window.devicePixelRatio, innerWidth: window.innerWidth,
                     innerHeight: window.innerHeight });
          } else if (a.field) {
            // A text field to type into: found or made, its value set when one is given,
            // focused, and its value reported.
            var field = document.getElementById(String(a.field.id));
            if (!field) {
              field = h("input", { id: String(a.field.id), type: "text" });
              document.body.appendChild(field);
            }
            if (a.field.value !== undefined) field.value = String(a.field.value);
            field.focus();
            if (a.field.select) field.select();
            finish({ value: field.value });
          } else if (a.hover) {
            // Whether the element under a selector is in the hover state, and where it is.
            var hovered = document.querySelector(String(a.hover));
            var box = hovered.getBoundingClientRect();
            finish({ hovered: hovered.matches(":hover"),
                     rect: { x: box.left, y: box.top, width: box.width, height: box.height } });
          } else if (a.window) {
            // A window function, as the caption buttons call them.
            Promise.resolve(window.__TOVISK_IPC__.window[String(a.window)]())
              .then(function (result) { finish({ result: result === undefined ? null : result }); },
                    function (e) { finish({ error: String(e) }); });
          } else if (a.ipc) {
            // Any page-side framework function, e.g. {"ipc": ["window", "setTitle"], "args": ["T"]}.
            var fn = window.__TOVISK_IPC__[String(a.ipc[0])][String(a.ipc[1])];
            Promise.resolve(fn.apply(null, Array.isArray(a.args) ? a.args : []))
              .then(function (result) { finish({ result: result === undefined ? null : result }); },
                    function (e) { finish({ error: String(e) }); });
          } else if (a.listen) {
            // Reports every event of that name this page hears as {"heard": event}.
            window.__TOVISK_IPC__.event.listen(String(a.listen), function (e) {
              postReport({ heard: { event: e.event, payload: e.payload, source: e.source } });
            }).then(function () { finish({ result: "listening" }); },
                    function (e) { finish({ error: String(e) }); });
          } else if (a.bridge) {
            // A desktop bridge member, called as the web app calls it.
            Promise.resolve(window.__TOVISK_DESKTOP__[String(a.bridge)]())
              .then(function () { finish(); }, function (e) { finish({ error: String(e) }); });
          } else if (a.invoke) {
            window.__TOVISK_IPC__.invoke(String(a.invoke), a.args || {})
              .then(function (result) { finish({ result: result === undefined ? null : result }); },
                    function (e) { finish({ error: String(e) }); });
          } else {
            finish({ error: "unknown action" });
          }
        } catch (e) {
          finish({ error: String(e) });
        }
      }
      setTimeout(function () { followActions(next); }, 0);
    }).catch(function () {
      setTimeout(function () { followActions(since); }, 1000);
    });
  }

  window.toviskSample = {
    report: function (obj) { return postReport(obj); },
    navigate: function (path) { navigate(String(path)); },
    lastReport: null
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();

})();
