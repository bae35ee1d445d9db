// A small WebDriver client for driving the real program through WebKitWebDriver.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Driver {
  static async start(env) {
    const port = await freePort();
    const child = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "ignore", "inherit"] });
    const driver = new Driver(port, child);
    for (let i = 0; i < 100; i++) {
      try {
        await fetch(`http://127.0.0.1:${port}/status`);
        return driver;
      } catch {
        await sleep(100);
      }
    }
    child.kill();
    throw new Error("WebKitWebDriver did not start");
  }

  constructor(port, child) {
    this.base = `http://127.0.0.1:${port}`;
    this.child = child;
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  async session(binary, args) {
    const value = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    return new Session(this, value.sessionId);
  }

  stop() {
    this.child.kill();
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  execute(script, args = []) {
    return this.driver.request("POST", `/session/${this.id}/execute/sync`, { script, args });
  }

  // The script's last argument is the callback that ends it.
  executeAsync(script, args = []) {
    return this.driver.request("POST", `/session/${this.id}/execute/async`, { script, args });
  }

  setScriptTimeout(ms) {
    return this.driver.request("POST", `/session/${this.id}/timeouts`, { script: ms });
  }

  async waitFor(predicateScript, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (await this.execute(predicateScript)) return true;
      await sleep(100);
    }
    return false;
  }

  close() {
    return this.driver.request("DELETE", `/session/${this.id}`).catch(() => {});
  }
}
