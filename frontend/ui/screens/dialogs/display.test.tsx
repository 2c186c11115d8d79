// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/react";
import { Avatar, cleanName, safeImageSrc, shortKey } from "./display";

afterEach(cleanup);

describe("names of other users", () => {
  it.each([
    ["plain", "Alice", "Alice"],
    ["right-to-left override", "Alice\u202Etxt.exe", "Alicetxt.exe"],
    ["all embedding and override controls", "\u202A\u202B\u202C\u202D\u202Ex", "x"],
    ["isolates", "\u2066a\u2067b\u2068c\u2069", "abc"],
    ["Arabic text stays", "مرحبا", "مرحبا"],
    ["emoji stay", "🦊 Fox", "🦊 Fox"],
    ["null", null, ""],
  ])("%s", (_w, input, out) => {
    expect(cleanName(input)).toBe(out);
  });
});

describe("avatar addresses", () => {
  it.each([
    ["https", "https://example.com/a.png", "https://example.com/a.png"],
    ["https with white space", "  https://example.com/a.png ", "https://example.com/a.png"],
    ["data image", "data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["data svg image", "data:image/svg+xml,<svg/>", "data:image/svg+xml,<svg/>"],
  ])("%s loads", (_w, input, out) => {
    expect(safeImageSrc(input)).toBe(out);
  });
  it.each([
    ["http", "http://example.com/a.png"],
    ["javascript", "javascript:alert(1)"],
    ["file", "file:///etc/passwd"],
    ["relative", "/assets/zelvor.svg"],
    ["data html", "data:text/html,<script>alert(1)</script>"],
    ["blob", "blob:https://example.com/uuid"],
    ["empty", ""],
    ["null", null],
  ])("%s does not", (_w, input) => {
    expect(safeImageSrc(input)).toBeNull();
  });

  it("an image loads without a referrer; a failed load shows the fallback", () => {
    const { container, getByText, rerender } = render(
      <Avatar className="a" src="https://example.com/a.png" fallback={<span>icon</span>} />,
    );
    const img = container.querySelector("img")!;
    expect(img.getAttribute("referrerpolicy")).toBe("no-referrer");
    fireEvent.error(img);
    expect(container.querySelector("img")).toBeNull();
    getByText("icon");
    // a new address is tried again
    rerender(<Avatar className="a" src="https://example.com/b.png" fallback={<span>icon</span>} />);
    expect(container.querySelector("img")?.getAttribute("src")).toBe("https://example.com/b.png");
  });

  it("an address that may not load never reaches an image element", () => {
    const { container } = render(<Avatar className="a" src="javascript:alert(1)" fallback={<span>icon</span>} />);
    expect(container.querySelector("img")).toBeNull();
  });
});

describe("short keys", () => {
  it.each([
    ["20 characters stay whole", "a".repeat(20), "a".repeat(20)],
    ["21 characters are cut", "0123456789X0123456789", "0123456789...0123456789"],
  ])("%s", (_w, k, out) => expect(shortKey(k)).toBe(out));
});
