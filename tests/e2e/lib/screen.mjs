// What a person does with a program's window, through WebDriver: read the
// text on screen, find controls by their text or label, type and click with
// real input events, and wait for what the screen shows.
import { waitFor } from "../../gui/lib/webdriver.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

const xpathLiteral = (s) =>
  !s.includes("'") ? `'${s}'` : !s.includes('"') ? `"${s}"` : `concat('${s.split("'").join(`', "'", '`)}')`;

// A control whose visible text, label, placeholder or title is `label`.
export const byLabel = (label, tag = "*") => {
  const l = xpathLiteral(label);
  return {
    using: "xpath",
    value:
      `//${tag}[(self::button or self::a or self::input or self::textarea or @role='button' or self::label)` +
      ` and (normalize-space(.)=${l} or @aria-label=${l} or @placeholder=${l} or @title=${l} or @value=${l})]`,
  };
};
export const css = (value) => ({ using: "css selector", value });

export class Screen {
  constructor(instance) {
    this.instance = instance;
    this.session = instance.session;
  }
  get name() {
    return this.instance.name;
  }
  text() {
    return this.session.execute("return document.body ? document.body.innerText : ''");
  }
  path() {
    return this.session.execute("return location.pathname");
  }
  async find(locator) {
    const els = await this.session.cmd("POST", "/elements", locator);
    // Only controls a person could see and reach.
    for (const el of els) {
      const id = el[ELEMENT];
      const shown = await this.session.cmd("GET", `/element/${id}/displayed`).catch(() => false);
      if (shown) return id;
    }
    return null;
  }
  async waitFind(locator, what = JSON.stringify(locator.value), limitMs = 30000) {
    return waitFor(() => this.find(locator), `${this.name}: ${what}`, limitMs, 200);
  }
  async click(locator, limitMs) {
    const id = await this.waitFind(locator, undefined, limitMs);
    await waitFor(
      async () => (await this.session.cmd("GET", `/element/${id}/enabled`)) === true,
      `${this.name}: ${JSON.stringify(locator.value)} to be enabled`,
      limitMs ?? 30000,
      200,
    );
    await this.session.cmd("POST", `/element/${id}/click`, {});
  }
  async type(locator, text, { clear = true } = {}) {
    const id = await this.waitFind(locator);
    if (clear) await this.session.cmd("POST", `/element/${id}/clear`, {});
    await this.session.cmd("POST", `/element/${id}/value`, { text });
  }
  async waitText(pattern, limitMs = 30000) {
    const re = typeof pattern === "string" ? new RegExp(escape(pattern)) : pattern;
    return waitFor(async () => re.test(await this.text()), `${this.name} to show ${re}`, limitMs, 200);
  }
  async waitPath(pattern, limitMs = 30000) {
    return waitFor(async () => pattern.test(await this.path()), `${this.name} at ${pattern}`, limitMs, 200);
  }
  async screenshot() {
    return this.session.screenshot();
  }
}

export const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
