"""A small W3C WebDriver client over HTTP (standard library only), enough to drive the
application through WebKitWebDriver: sessions, navigation, elements, scripts, screenshots."""
import base64
import json
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Driver:
    """One WebKitWebDriver process and one session on it."""

    def __init__(self, binary, args, env, log_path):
        self.port = free_port()
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            self._start_session(binary, args)
        except BaseException:
            # A start that fails part-way must not leave the driver (or the application it may
            # have started) running through the remaining tests.
            self.quit()
            raise

    def _start_session(self, binary, args):
        deadline = time.monotonic() + 20
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        self.session = self._request("POST", "/session", capabilities)["sessionId"]

    def _request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=120) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            detail = json.loads(error.read() or b"{}").get("value", {})
            raise WebDriverError(f"{method} {path}: {detail.get('error')}: {detail.get('message')}") from None

    def _session(self, method, path, body=None):
        return self._request(method, f"/session/{self.session}{path}", body)

    def quit(self):
        try:
            if self.session is not None:
                self._session("DELETE", "")
        except (WebDriverError, urllib.error.URLError, ConnectionError):
            pass
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.log.close()

    # navigation and window
    def get(self, url):
        self._session("POST", "/url", {"url": url})

    def url(self):
        return self._session("GET", "/url")

    def refresh(self):
        self._session("POST", "/refresh", {})

    def window_rect(self):
        return self._session("GET", "/window/rect")

    def set_window_rect(self, width, height):
        return self._session("POST", "/window/rect", {"width": width, "height": height})

    def title(self):
        return self._session("GET", "/title")

    # scripts
    def execute(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """`script` ends by calling arguments[arguments.length - 1] with its result."""
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)})

    def call(self, body, *args):
        """Runs an async function body (it may await) and answers what it returns; a throw
        becomes {'error': text}."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"(async (...args) => {{ {body} }})(...Array.from(arguments).slice(0, -1))"
                  ".then((value) => done({value}), (e) => done({error: String(e)}));")
        answer = self.execute_async(script, *args)
        if "error" in answer:
            raise WebDriverError(answer["error"])
        return answer.get("value")

    # elements
    def find(self, css):
        found = self._session("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, item[ELEMENT_KEY]) for item in found]

    def wait_for(self, check, timeout=30, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            value = check()
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for {what}")
            time.sleep(0.2)

    def wait_css(self, css, timeout=30):
        return self.wait_for(lambda: self.find(css), timeout, css)[0]

    def wait_text(self, text, timeout=30):
        return self.wait_for(lambda: text in self.page_text(), timeout, repr(text))

    def page_text(self):
        return self.execute("return document.body ? document.body.innerText : '';")

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self._session("GET", "/screenshot")))


class Element:
    def __init__(self, driver, element_id):
        self.driver = driver
        self.id = element_id

    def click(self):
        self.driver._session("POST", f"/element/{self.id}/click", {})

    def send_keys(self, text):
        self.driver._session("POST", f"/element/{self.id}/value", {"text": text})

    def clear(self):
        self.driver._session("POST", f"/element/{self.id}/clear", {})

    def text(self):
        return self.driver._session("GET", f"/element/{self.id}/text")

    def attribute(self, name):
        return self.driver._session("GET", f"/element/{self.id}/attribute/{name}")
