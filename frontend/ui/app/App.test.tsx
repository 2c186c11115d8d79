// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { DEFAULT_VAULT_PASSWORD } from "../../config";
import { nsecEncode } from "nostr-tools/nip19";
import { getPublicKey, hexToBytes } from "../../vault/keys";
import { makeTestServices, type TestServices } from "../../tests/ui-services";
import { ServicesProvider } from "../services";
import { App } from "./App";
import { START_FAILED_MESSAGE } from "./startup";
import { DatabaseProvider } from "./DatabaseProvider";
import { ErrorBoundary } from "./ErrorBoundary";

// The conversation screens are drawn by their own tests.
vi.mock("../screens/sidebar/Sidebar", () => ({ Sidebar: () => <nav data-testid="sidebar" /> }));
vi.mock("../screens/conversation/ChatRoute", () => ({ ChatRoute: () => <div data-testid="chat-route" /> }));
vi.mock("../screens/settings/ProfileSettings", () => ({ ProfileSettings: () => <div data-testid="settings" /> }));

const PIN = "246810";
const SK = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";

function mount(s: TestServices, inShell = true) {
  return render(
    <ErrorBoundary>
      <ServicesProvider services={s}>
        <DatabaseProvider isShellRuntime={() => inShell}>
          <App />
        </DatabaseProvider>
      </ServicesProvider>
    </ErrorBoundary>,
  );
}

/** Mounts and lets the splash go on as after a "tor-ready" event. */
async function start(s: TestServices) {
  const view = mount(s);
  await waitFor(() => expect(s.pageHost.listenerCount("tor-ready")).toBe(1));
  act(() => s.pageHost.emit("tor-ready", true));
  return view;
}

const byText = (t: string) => screen.findByText(t, {}, { timeout: 3000 });
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const count = (s: TestServices, cmd: string) => s.pageHost.calls.filter((c) => c === cmd).length;

beforeEach(() => window.history.replaceState(null, "", "/"));
afterEach(cleanup);

describe("outside the program", () => {
  it("shows only the shell-required screen and touches nothing", async () => {
    const s = makeTestServices();
    mount(s, false);
    expect(screen.getByText("Zelvor requires its native shell")).toBeTruthy();
    expect(screen.getByText("To test with two users, run a second instance with a different app data directory.")).toBeTruthy();
    await new Promise((r) => setTimeout(r, 50));
    expect(s.pageHost.calls).toEqual([]);
    expect(s.pageHost.listenerCount("tor-ready")).toBe(0);
  });
});

describe("first start and onboarding", () => {
  it("splash, then onboarding; creating without PIN reaches /chat with every local step done", async () => {
    const s = makeTestServices();
    s.publishFails.value = true; // no relay reachable
    await start(s);
    expect(screen.getByText("Connected!")).toBeTruthy();
    await byText("Secure, private, and sovereign communication.");
    const create = button("Create New Identity") as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("Choose your alias"), { target: { value: "  Alice  " } });
    fireEvent.click(create);
    await byText("Protect your account");
    const finish = button("Create Identity without PIN");
    fireEvent.click(finish);
    fireEvent.click(finish); // a double click finishes once
    await screen.findByTestId("sidebar");
    expect(window.location.pathname).toBe("/chat");
    expect(screen.getByText("Welcome to Zelvor")).toBeTruthy();
    expect(count(s, "plugin:vault|initialize")).toBe(1);
    expect(count(s, "db_create_user")).toBe(1);
    expect(s.pageHost.vault.pinFlag).toBe(false);
    const sk = s.keys.getCurrentPrivateKey()!;
    expect(sk).toMatch(/^[0-9a-f]{64}$/);
    expect(s.pageHost.users).toEqual([expect.objectContaining({ public_key: getPublicKey(sk), name: "Alice" })]);
    const file = s.pageHost.vault.files.get(s.pageHost.vault.vaultPath)!;
    expect(file.password).toBe(DEFAULT_VAULT_PASSWORD);
    expect(s.pageHost.vault.fileRecords()!.zelvor_sk).toBe(sk);
    // The profile goes out once a relay takes it.
    s.publishFails.value = false;
    await waitFor(() => expect(s.published).toEqual([{ profile: { name: "Alice" }, sk }]), { timeout: 4000 });
    // Back to "/" in the history leads to /chat again.
    act(() => window.history.pushState(null, "", "/"));
    act(() => window.dispatchEvent(new PopStateEvent("popstate")));
    await waitFor(() => expect(window.location.pathname).toBe("/chat"));
  }, 15000);

  it("a database and PIN flag without the vault file: the start says the vault is missing before any onboarding", async () => {
    const s = makeTestServices();
    s.pageHost.vault.pinFlag = true;
    s.pageHost.vault.databaseFile = true;
    await start(s);
    await byText("The vault file is missing");
    expect(screen.getByText(/cannot be read/)).toBeTruthy();
    expect(screen.queryByText("Secure, private, and sovereign communication.")).toBeNull();
    expect(count(s, "plugin:vault|initialize")).toBe(0);
    expect(count(s, "db_init")).toBe(0);
    // The vault file put back: "Try again" finds it and asks for the PIN.
    s.pageHost.vault.putFile({ zelvor_sk: "11".repeat(32) }, "135790");
    fireEvent.click(button("Try again"));
    await byText("Welcome back");
  });

  it("the vault missing: a new identity is offered only after it was said, and then onboarding starts", async () => {
    const s = makeTestServices();
    s.pageHost.vault.databaseFile = true;
    await start(s);
    await byText("The vault file is missing");
    fireEvent.click(button("Start with a new identity"));
    await byText("Secure, private, and sovereign communication.");
  });

  it("a profile no relay took before the program closed goes out at the next start", async () => {
    const first = makeTestServices();
    first.publishFails.value = true; // offline while onboarding
    await start(first);
    fireEvent.change(await screen.findByPlaceholderText("Choose your alias"), { target: { value: "Dana" } });
    fireEvent.click(button("Create New Identity"));
    await byText("Protect your account");
    fireEvent.click(button("Create Identity without PIN"));
    await screen.findByTestId("sidebar");
    const sk = first.keys.getCurrentPrivateKey()!;
    // The program closes before any relay answered.
    cleanup();
    first.profile.cancel();
    expect(first.published).toEqual([]);

    const second = makeTestServices(first.pageHost);
    await start(second);
    await screen.findByTestId("sidebar");
    await waitFor(() => expect(second.published).toEqual([{ profile: { name: "Dana" }, sk }]), { timeout: 4000 });
    // Once taken, a third start publishes nothing more.
    await waitFor(() => expect(second.pageHost.vault.fileRecords()!.zelvor_profile_unpublished).toBeUndefined());
    cleanup();
    second.profile.cancel();
    const third = makeTestServices(first.pageHost);
    await start(third);
    await screen.findByTestId("sidebar");
    await new Promise((r) => setTimeout(r, 300));
    expect(third.published).toEqual([]);
  }, 15000);

  it("with a PIN: the flag is set and the vault opens only with the PIN", async () => {
    const s = makeTestServices();
    await start(s);
    fireEvent.change(await screen.findByPlaceholderText("Choose your alias"), { target: { value: "Bob" } });
    fireEvent.click(button("Create New Identity"));
    await byText("Protect your account");
    fireEvent.click(screen.getByRole("switch"));
    const withPin = button("Create Identity with PIN") as HTMLButtonElement;
    expect(withPin.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Enter 6-digit PIN"), { target: { value: "12a3456789" } });
    expect((screen.getByLabelText("Enter 6-digit PIN") as HTMLInputElement).value).toBe("123456");
    fireEvent.change(screen.getByLabelText("Confirm PIN"), { target: { value: "123457" } });
    fireEvent.click(withPin);
    await byText("PINs do not match");
    fireEvent.change(screen.getByLabelText("Confirm PIN"), { target: { value: "123456" } });
    fireEvent.click(withPin);
    await screen.findByTestId("sidebar");
    expect(s.pageHost.vault.pinFlag).toBe(true);
    expect(s.pageHost.vault.files.get(s.pageHost.vault.vaultPath)!.password).toBe("123456");
  });

  it("switching PIN protection on and off again creates without PIN and clears a stale flag", async () => {
    const s = makeTestServices();
    s.pageHost.vault.pinFlag = true; // a flag without a vault: the vault is said missing first
    await start(s);
    await byText("The vault file is missing");
    fireEvent.click(button("Start with a new identity"));
    fireEvent.change(await screen.findByPlaceholderText("Choose your alias"), { target: { value: "Eve" } });
    fireEvent.click(button("Create New Identity"));
    await byText("Protect your account");
    fireEvent.click(screen.getByRole("switch"));
    fireEvent.change(screen.getByLabelText("Enter 6-digit PIN"), { target: { value: "111111" } });
    fireEvent.click(screen.getByRole("switch"));
    fireEvent.click(button("Create Identity without PIN"));
    await screen.findByTestId("sidebar");
    expect(s.pageHost.vault.pinFlag).toBe(false);
  });

  it("a failed finish shows its message, keeps the step, and a second press repeats it", async () => {
    const s = makeTestServices();
    s.pageHost.dbInitError = "disk I/O error";
    await start(s);
    fireEvent.change(await screen.findByPlaceholderText("Choose your alias"), { target: { value: "Al" } });
    fireEvent.click(button("Create New Identity"));
    await byText("Protect your account");
    fireEvent.click(button("Create Identity without PIN"));
    await byText("Something went wrong. Please try again.");
    // The key is not stored before the database and the own user row are.
    expect(s.keys.hasPrivateKey()).toBe(false);
    s.pageHost.dbInitError = undefined;
    fireEvent.click(button("Create Identity without PIN"));
    await screen.findByTestId("sidebar");
    expect(s.pageHost.users.length).toBe(1);
  });

  it("import: its messages, a kept key after Back, an emptied modal after close", async () => {
    const s = makeTestServices();
    await start(s);
    fireEvent.click(await screen.findByRole("button", { name: "Import Key (Nostr)" }));
    const importBtn = button("Import and Continue") as HTMLButtonElement;
    expect(importBtn.disabled).toBe(true);
    const alias = screen.getByPlaceholderText("Your name or alias");
    const key = screen.getByPlaceholderText("nsec1... or 64 character hex key");
    fireEvent.change(alias, { target: { value: " Carol " } });
    fireEvent.change(key, { target: { value: "0x" + SK } });
    fireEvent.click(importBtn);
    await byText("Invalid key. Use nsec1... format or hex (64 characters)");
    fireEvent.change(key, { target: { value: "0".repeat(64) } });
    fireEvent.click(importBtn);
    await byText("Failed to import key. Please try again.");
    fireEvent.change(key, { target: { value: ` ${SK.toUpperCase()}\n` } });
    fireEvent.click(importBtn);
    await byText("Protect your account");
    fireEvent.click(button("Back"));
    fireEvent.click(await screen.findByRole("button", { name: "Import Key (Nostr)" }));
    expect((screen.getByPlaceholderText("Your name or alias") as HTMLInputElement).value).toBe(" Carol ");
    fireEvent.click(button("Import and Continue"));
    await byText("Protect your account");
    fireEvent.click(button("Create Identity without PIN"));
    await screen.findByTestId("sidebar");
    expect(s.keys.getCurrentPrivateKey()).toBe(SK);
    expect(s.pageHost.users[0].name).toBe(" Carol ");
  });

  it("import: an nsec in capitals is taken, and a refusal goes once the key is corrected", async () => {
    const s = makeTestServices();
    await start(s);
    fireEvent.click(await screen.findByRole("button", { name: "Import Key (Nostr)" }));
    const key = screen.getByPlaceholderText("nsec1... or 64 character hex key");
    fireEvent.change(screen.getByPlaceholderText("Your name or alias"), { target: { value: "Dee" } });
    const nsec = nsecEncode(hexToBytes(SK));
    fireEvent.change(key, { target: { value: nsec.slice(0, 10) + nsec.slice(10).toUpperCase() } });
    fireEvent.click(button("Import and Continue"));
    await byText("Invalid key. Use nsec1... format or hex (64 characters)");
    fireEvent.change(key, { target: { value: nsec.toUpperCase() } });
    expect(screen.queryByText("Invalid key. Use nsec1... format or hex (64 characters)")).toBeNull();
    fireEvent.click(button("Import and Continue"));
    await byText("Protect your account");
    fireEvent.click(button("Create Identity without PIN"));
    await screen.findByTestId("sidebar");
    expect(s.keys.getCurrentPrivateKey()).toBe(SK);
  });

  it("the import modal's close button empties it", async () => {
    const s = makeTestServices();
    await start(s);
    fireEvent.click(await screen.findByRole("button", { name: "Import Key (Nostr)" }));
    fireEvent.change(screen.getByPlaceholderText("Your name or alias"), { target: { value: "x" } });
    fireEvent.click(button("Close"));
    fireEvent.click(button("Import Key (Nostr)"));
    expect((screen.getByPlaceholderText("Your name or alias") as HTMLInputElement).value).toBe("");
  });
});

describe("start without PIN that fails", () => {
  // Each case: how the vault stands, and the step that fails. The main frame
  // never shows over a closed database; "Try again" repeats the start.
  const cases: Array<{ name: string; prepare(s: TestServices): () => void }> = [
    {
      name: "the database of a vault without PIN does not open",
      prepare(s) {
        s.pageHost.vault.putFile({ zelvor_sk: SK }, DEFAULT_VAULT_PASSWORD);
        s.pageHost.dbInitError = "Failed to set encryption key: file is not a database";
        return () => (s.pageHost.dbInitError = undefined);
      },
    },
    {
      name: "the key of a vault without PIN cannot be read",
      prepare(s) {
        s.pageHost.vault.putFile({ zelvor_sk: SK }, DEFAULT_VAULT_PASSWORD);
        return s.pageHost.vault.failOn("plugin:vault|get_store_record", "vault: record unreadable");
      },
    },
    {
      name: "a key from page storage whose new vault cannot be written",
      prepare(s) {
        s.local.set("zelvor_sk", SK);
        return s.pageHost.vault.failOn("plugin:vault|save", "No space left on device");
      },
    },
    {
      name: "a key from page storage whose database does not open",
      prepare(s) {
        s.local.set("zelvor_sk", SK);
        s.pageHost.dbInitError = "disk I/O error";
        return () => (s.pageHost.dbInitError = undefined);
      },
    },
  ];

  it.each(cases)("$name: the failure is shown, and Try again reaches /chat", async (c) => {
    const s = makeTestServices();
    const heal = c.prepare(s);
    await start(s);
    await byText(START_FAILED_MESSAGE);
    expect(screen.queryByTestId("sidebar")).toBeNull();
    expect(screen.queryByText("Secure, private, and sovereign communication.")).toBeNull();
    // A try while the fault lasts fails again and says so again.
    fireEvent.click(button("Try again"));
    await waitFor(() => expect((button("Try again") as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByText(START_FAILED_MESSAGE)).toBeTruthy();
    expect(screen.queryByTestId("sidebar")).toBeNull();
    heal();
    fireEvent.click(button("Try again"));
    await screen.findByTestId("sidebar");
    expect(window.location.pathname).toBe("/chat");
    expect(s.keys.getCurrentPrivateKey()).toBe(SK);
    expect(s.pageHost.dbKey).toMatch(/^[0-9a-f]{64}$/);
    expect(s.local.has("zelvor_sk")).toBe(false);
  });
});

describe("unlock", () => {
  function withPinVault(records: Record<string, string> = { zelvor_sk: SK }) {
    const s = makeTestServices();
    s.pageHost.vault.putFile(records, PIN);
    s.pageHost.vault.pinFlag = true;
    return s;
  }
  const pinField = () => screen.getByLabelText("PIN") as HTMLInputElement;
  const typePin = (pin: string) => fireEvent.change(pinField(), { target: { value: pin } });
  const submit = () => fireEvent.keyDown(pinField(), { key: "Enter" });

  it("wrong PINs count, the third names the count, the right one reaches /chat", async () => {
    const s = withPinVault();
    await start(s);
    await byText("Welcome back");
    expect(document.activeElement).toBe(pinField());
    typePin("12345");
    submit();
    expect(count(s, "plugin:vault|initialize")).toBe(0);
    for (const [n, text] of [
      [1, "Incorrect PIN. Please try again."],
      [2, "Incorrect PIN. Please try again."],
      [3, "Incorrect PIN. 3 failed attempts. Please verify your PIN carefully."],
    ] as const) {
      typePin("000000");
      submit();
      await byText(text);
      expect(pinField().value).toBe("");
      expect(count(s, "plugin:vault|initialize")).toBe(n);
    }
    typePin(PIN);
    fireEvent.click(button("Unlock"));
    fireEvent.click(button(/Unlock/)); // a double click unlocks once
    await screen.findByTestId("sidebar");
    expect(count(s, "plugin:vault|initialize")).toBe(4);
    expect(s.keys.getCurrentPrivateKey()).toBe(SK);
    expect(s.pageHost.dbKey).toMatch(/^[0-9a-f]{64}$/);
  });

  it("while the PIN is typed, the work that needs no key has begun", async () => {
    const s = withPinVault();
    await start(s);
    await byText("Welcome back");
    expect(s.log.calls).toContain("warmUp");
    expect(count(s, "plugin:vault|initialize")).toBe(0);
    typePin(PIN);
    submit();
    await screen.findByTestId("sidebar");
    expect(s.log.calls.filter((c) => c === "warmUp")).toHaveLength(1);
  });

  it("an unreadable vault is said so and does not count as a wrong PIN", async () => {
    const s = withPinVault();
    const heal = s.pageHost.vault.failOn("plugin:vault|initialize", "the vault file is too short");
    await start(s);
    await byText("Welcome back");
    typePin(PIN);
    submit();
    await byText("The vault file could not be read. It may be damaged.");
    expect(pinField().value).toBe(PIN);
    heal();
    typePin("000000");
    submit();
    await byText("Incorrect PIN. Please try again.");
  });

  it("a vault whose salt file is missing says so at every try, never a wrong PIN", async () => {
    const s = withPinVault();
    s.pageHost.vault.failOn(
      "plugin:vault|initialize",
      "the salt file is missing (/home/u/.local/state/zelvor/salt.txt): the vault file cannot be opened without it",
    );
    await start(s);
    await byText("Welcome back");
    for (let attempt = 0; attempt < 3; attempt++) {
      typePin(PIN);
      submit();
      await screen.findByText(/The vault's salt file is missing \(\/home\/u\/\.local\/state\/zelvor\/salt\.txt\)/, {}, { timeout: 3000 });
      expect(screen.queryByText(/Incorrect PIN/)).toBeNull();
    }
  });

  it("a failed database start keeps the PIN; another PIN is refused without touching the vault", async () => {
    const s = withPinVault();
    s.pageHost.dbInitError = "disk I/O error";
    await start(s);
    await byText("Welcome back");
    typePin(PIN);
    submit();
    await byText("Failed to unlock vault. Please try again.");
    expect(pinField().value).toBe(PIN);
    typePin("999999");
    submit();
    await byText("Incorrect PIN. Please try again.");
    expect(s.pageHost.vault.files.get(s.pageHost.vault.vaultPath)!.password).toBe(PIN);
    expect(count(s, "plugin:vault|change_password")).toBe(0);
    s.pageHost.dbInitError = undefined;
    typePin(PIN);
    submit();
    await screen.findByTestId("sidebar");
    expect(count(s, "plugin:vault|initialize")).toBe(1);
  });

  it("a PIN vault whose flag is missing asks for the PIN and gets its flag back", async () => {
    const s = withPinVault();
    s.pageHost.vault.pinFlag = false;
    await start(s);
    await byText("Welcome back");
    typePin(PIN);
    submit();
    await screen.findByTestId("sidebar");
    expect(s.pageHost.vault.pinFlag).toBe(true);
  });

  it("a vault without an identity key unlocks into onboarding", async () => {
    const s = withPinVault({});
    await start(s);
    await byText("Welcome back");
    typePin(PIN);
    submit();
    await byText("Secure, private, and sovereign communication.");
    expect(s.pageHost.dbKey).not.toBeNull();
  });
});

describe("error panel", () => {
  it("replaces the window when a screen fails", () => {
    const Broken = () => {
      throw new Error("boom");
    };
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    spy.mockRestore();
    expect(screen.getByText("Something went wrong")).toBeTruthy();
    expect(screen.getByText("boom")).toBeTruthy();
  });
});
