// The shell's stand-in page: calls GetAppInfo through the bridge and lists
// the named events the shell sends. Every text is set as text, never as HTML.
(function () {
  "use strict";
  // FNV-1a of "tavro-win/internal/desktop.App.GetAppInfo".
  var GET_APP_INFO = 2521177579;

  function call(id, args) {
    return fetch("/call", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ id: id, args: args || [] }),
    }).then(function (r) {
      return r.text().then(function (t) {
        if (!r.ok) throw new Error(t);
        return t ? JSON.parse(t) : null;
      });
    });
  }

  function emit(name, data) {
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelmarEvent;
    if (h) h.postMessage({ name: name, data: data === undefined ? null : data });
  }

  function openURL(url) {
    window.open(String(url), "_blank", "noopener");
  }

  var events = [];
  function show(id, text) {
    var el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  window.__zshell = {
    events: events,
    call: call,
    emit: emit,
    openURL: openURL,
  };
  // The shell delivers its named events here.
  window.__zelmarEmit = function (name, data) {
    events.push({ name: name, data: data === undefined ? null : data });
    var list = document.getElementById("events");
    if (!list) return;
    var li = document.createElement("li");
    li.textContent = data === undefined || data === null ? name : name + " " + JSON.stringify(data);
    list.appendChild(li);
  };

  function start() {
    window.__zshell.appInfo = call(GET_APP_INFO, []).then(
      function (info) {
        show("name", info.name);
        show("version", info.version + (info.build ? " (" + info.build + ")" : ""));
        show("channel", info.channel);
        show("platform", info.platform);
        show("api", info.apiBaseUrl || "none");
        show("status", "Backend answered.");
        return info;
      },
      function (err) {
        show("status", "Backend call failed: " + err.message);
        throw err;
      }
    );
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
