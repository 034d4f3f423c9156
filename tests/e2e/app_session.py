"""One run of the real application under WebKitWebDriver, with a home folder, data folder and
photo folder of its own, and the page's native dialogs answered by the test (a WebDriver
session cannot reach GTK dialogs; everything else is the real bridge)."""
import os
import pathlib
import shutil
import tempfile
import time

from fixtures import install_models, photo_folder
from webdriver import Driver
from x11_windows import ask_windows_to_close

ORIGIN = "quistal://localhost"

# Replaces only the bridge's dialogs; answers are queued by the test and requests recorded.
DIALOG_HOOKS = """
if (!window.__e2e) {
  const real = window.quistal;
  const e2e = { openAnswers: [], openRequests: [], messages: [], confirms: [], confirmAnswer: true };
  window.__e2e = e2e;
  window.quistal = Object.freeze({
    ...real,
    dialog: Object.freeze({
      open: async (options) => {
        e2e.openRequests.push(options);
        return e2e.openAnswers.length ? e2e.openAnswers.shift() : null;
      },
      confirm: async (message) => { e2e.confirms.push(message); return e2e.confirmAnswer; },
      message: async (message) => { e2e.messages.push(message); },
    }),
  });
}
return true;
"""

# Wraps the bridge's invoke (as the page looks it up at each call) to record every call the
# page makes and how it ended; installed after the dialog hooks, on the current page only.
CALL_RECORDER = """
if (!window.__e2eCalls) {
  const real = window.quistal;
  const calls = [];
  window.__e2eCalls = calls;
  window.quistal = Object.freeze({
    ...real,
    invoke: (command, args) => real.invoke(command, args).then(
      (value) => { calls.push({ command, ok: true }); return value; },
      (error) => { calls.push({ command, ok: false, error: String(error) }); throw error; }),
  });
}
return true;
"""


class AppSession:
    def __init__(self, app_binary, artifacts, name, test_models=None, locale="en-US", env_overrides=None):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=f"quistal-e2e-{name}-"))
        self.home = self.root / "home"
        self.data_dir = self.home / ".local" / "share" / "app.quistal.desktop"
        self.photos = photo_folder(self.home / "Pictures" / "project")
        self.outside = self.root / "outside"
        self.outside.mkdir()
        if test_models is not None:
            install_models(self.data_dir / "models", test_models)
        self.artifacts = pathlib.Path(artifacts)
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.app_binary = os.path.realpath(app_binary)
        # Kept, so that a test can start another process on the same home.
        self.env = dict(os.environ, HOME=str(self.home), XDG_DATA_HOME=str(self.home / ".local" / "share"),
                        XDG_CACHE_HOME=str(self.home / ".cache"), XDG_CONFIG_HOME=str(self.home / ".config"),
                        **(env_overrides or {}))
        self.driver = Driver(app_binary, ["--automation"], self.env, self.artifacts / f"{name}-driver.log")
        try:
            self.wait_for_page()
        except BaseException:
            self.close()
            raise
        if locale is not None:
            self.driver.execute("localStorage.setItem('holvenirai.locale', arguments[0]);", locale)
            self.open("/app")

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.root, ignore_errors=True)

    def app_pids(self):
        """The application's processes on this session's home (WebKitWebDriver starts them)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/exe") != self.app_binary:
                    continue
                with open(f"/proc/{entry}/environ", "rb") as environ:
                    if f"HOME={self.home}".encode() in environ.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def quit_through_window(self, timeout=30):
        """Closes the window as its close button does and waits until the application has ended."""
        pids = self.app_pids()
        if len(pids) != 1:
            raise AssertionError(f"expected one application process, found {pids}")
        if ask_windows_to_close(pids[0]) == 0:
            raise AssertionError("the application has no window to close")
        deadline = time.monotonic() + timeout
        while self.app_pids():
            if time.monotonic() > deadline:
                raise AssertionError("the application did not end after its window was closed")
            time.sleep(0.05)

    def wait_for_page(self):
        self.driver.wait_for(lambda: self.driver.execute(
            "return !!window.quistal && !!document.querySelector('.sidebar-nav');"), what="the page")
        self.driver.execute(DIALOG_HOOKS)

    def open(self, path):
        self.driver.get(ORIGIN + path)
        self.wait_for_page()

    def shot(self, label):
        # Under Xvfb the view paints only when prodded: wait for two animation frames so the
        # picture shows the page as it stands, not an earlier frame.
        self.driver.call("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));")
        self.driver.screenshot(self.artifacts / f"{self.name}-{label}.png")

    # ---- the page ----

    def record_calls(self):
        """From now on, every command the page invokes is recorded with its outcome."""
        self.driver.execute(CALL_RECORDER)

    def recorded_calls(self):
        return self.driver.execute("return window.__e2eCalls;")

    def invoke(self, command, args=None):
        return self.driver.call("return await window.quistal.invoke(args[0], args[1] ?? {});", command, args)

    def e2e(self, key):
        return self.driver.execute("return window.__e2e[arguments[0]];", key)

    def answer_next_open(self, answer):
        self.driver.execute("window.__e2e.openAnswers.push(arguments[0]);", answer)

    def button(self, text, scope="body"):
        """The enabled button (or role=button) of `scope` whose visible text or label is `text`."""
        def find():
            return self.driver.execute("""
              const [text, scope] = arguments;
              const root = document.querySelector(scope);
              if (!root) return null;
              return [...root.querySelectorAll('button, [role=button]')].find((b) =>
                !b.disabled && (b.innerText.trim() === text || b.getAttribute('aria-label') === text)) ?? null;
            """, text, scope)
        found = self.driver.wait_for(find, what=f"button {text!r}")
        from webdriver import ELEMENT_KEY, Element
        return Element(self.driver, found[ELEMENT_KEY])

    def click(self, text, scope="body"):
        self.button(text, scope).click()

    def nav(self, label):
        self.click(label, ".sidebar-nav")

    def card_names(self):
        return self.driver.execute(
            "return [...document.querySelectorAll('.asset-card')].map((c) => c.getAttribute('aria-label'));")

    def loaded_thumbnails(self):
        """Sources of the grid's images that have loaded."""
        return self.driver.execute("""
          return [...document.querySelectorAll('.asset-card img')]
            .filter((img) => img.complete && img.naturalWidth > 0).map((img) => img.src);""")

    def summary(self):
        return self.invoke("app_get_initial_state")["indexingSummary"]

    def add_folder_through_onboarding(self, folder):
        self.driver.wait_css("[data-component=onboarding-modal]")
        self.answer_next_open([str(folder)])
        self.click("Add folder", "[data-component=onboarding-modal] .onboarding-buttons")
        self.driver.wait_for(lambda: folder.name in self.driver.page_text(), what="the chosen folder")
        self.click("Continue", "[data-component=onboarding-modal]")
        self.click("Continue", "[data-component=onboarding-modal]")
        self.click("Start indexing", "[data-component=onboarding-modal]")
        self.driver.wait_for(lambda: not self.driver.find("[data-component=onboarding-modal]"),
                             what="the onboarding dialog to close")

    def type_search(self, text):
        field = self.driver.wait_css(".library-search-input")
        field.clear()
        field.send_keys(text)
