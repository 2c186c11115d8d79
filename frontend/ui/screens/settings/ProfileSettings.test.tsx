// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { Route } from "react-router-dom";
import { npubEncode, nsecEncode } from "nostr-tools/nip19";
import { hexToBytes } from "../../../vault/keys";
import { ProfileSettings } from "./ProfileSettings";
import { NSEC_MASK } from "./encodings";
import { ME, ME_SK, fakeEngine, recordingClipboard, renderRoutes, where } from "../../../tests/conversation-screens";

const NSEC = nsecEncode(hexToBytes(ME_SK));
const NPUB = npubEncode(ME);

function mount(f = fakeEngine()) {
  renderRoutes(
    f.engine,
    <>
      <Route path="/chat/settings" element={<ProfileSettings />} />
      <Route path="/chat/:id" element={<p>conversation</p>} />
    </>,
    ["/chat/abc", "/chat/settings"],
    1,
  );
  return f;
}

const writeText = recordingClipboard();
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const nameField = () => screen.getByPlaceholderText("Enter your alias") as HTMLInputElement;
const avatarField = () => screen.getByLabelText("Avatar URL") as HTMLInputElement;
const save = () => screen.getByRole("button", { name: /Save Changes|Saving\.\.\./ }) as HTMLButtonElement;

describe("profile settings", () => {
  it("fills the fields from the own user row and shows the npub", async () => {
    const f = fakeEngine();
    const me = await f.db.dbCreateUser(ME, "Zed");
    await f.db.dbUpdateUser(me.id, null, "https://example.com/z.png");
    mount(f);
    await waitFor(() => expect(nameField().value).toBe("Zed"));
    expect(avatarField().value).toBe("https://example.com/z.png");
    expect(screen.getByTestId("settings-npub").textContent).toBe(NPUB);
    expect(screen.getByAltText("Avatar").getAttribute("referrerpolicy")).toBe("no-referrer");
  });

  it("a name of spaces keeps Save disabled; a name with spaces around it is published and stored as typed", async () => {
    const f = fakeEngine();
    await f.db.dbCreateUser(ME, "Me");
    mount(f);
    await waitFor(() => expect(nameField().value).toBe("Me"));
    fireEvent.change(nameField(), { target: { value: "   " } });
    expect(save().disabled).toBe(true);
    fireEvent.change(nameField(), { target: { value: " Zed " } });
    fireEvent.click(save());
    await screen.findByText("Profile updated successfully!");
    expect(f.relays.publishProfile).toHaveBeenCalledWith({ name: " Zed ", picture: "" }, ME_SK);
    expect(f.db.users[0].name).toBe(" Zed ");
  });

  it("a failed publication shows the error and leaves the row unchanged", async () => {
    const f = fakeEngine();
    await f.db.dbCreateUser(ME, "Me");
    f.relays.publishProfile.mockRejectedValue(new Error("no relay accepted"));
    mount(f);
    await waitFor(() => expect(nameField().value).toBe("Me"));
    fireEvent.change(nameField(), { target: { value: "New" } });
    fireEvent.click(save());
    await screen.findByText("Failed to update profile. Please try again.");
    expect(f.db.users[0].name).toBe("Me");
    expect(nameField().value).toBe("New");
    expect(save().disabled).toBe(false);
  });

  it("an avatar that fails to load falls back to the icon and keeps the field", async () => {
    mount();
    fireEvent.change(avatarField(), { target: { value: "https://example.com/broken.png" } });
    const img = screen.getByAltText("Avatar");
    fireEvent.error(img);
    expect(screen.queryByAltText("Avatar")).toBeNull();
    expect(avatarField().value).toBe("https://example.com/broken.png");
  });

  it("the back arrow goes one step back in the history", async () => {
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await waitFor(() => expect(where()).toBe("/chat/abc"));
  });
});

describe("the key export", () => {
  function openExport() {
    fireEvent.click(screen.getByRole("button", { name: "Export Private Key" }));
    return screen.getByTestId("export-nsec");
  }

  it("masks the secret key with 63 bullets, shows and hides it, and masks it again when closed", async () => {
    const log = vi.spyOn(console, "log");
    const f = mount();
    let nsec = openExport();
    screen.getByText("Important!");
    expect(screen.getByTestId("export-npub").textContent).toBe(NPUB);
    expect(nsec.textContent).toBe(NSEC_MASK);
    expect(NSEC_MASK).toHaveLength(NSEC.length);
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(nsec.textContent).toBe(NSEC);
    fireEvent.click(screen.getByRole("button", { name: "Hide" }));
    expect(nsec.textContent).toBe(NSEC_MASK);
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByTestId("export-nsec")).toBeNull();
    nsec = openExport();
    expect(nsec.textContent).toBe(NSEC_MASK);
    // never in the log
    const logged = JSON.stringify([...f.logger.lines, ...log.mock.calls]);
    expect(logged).not.toContain(NSEC);
    expect(logged).not.toContain(ME_SK);
  });

  it("copies the nsec and shows Copied! for 2 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    mount();
    openExport();
    fireEvent.click(screen.getByRole("button", { name: "Copy Private Key" }));
    await screen.findByText("Copied!");
    expect(writeText).toHaveBeenCalledWith(NSEC);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1900);
    });
    screen.getByText("Copied!");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    screen.getByText("Copy Private Key");
  });

  it("a refused clipboard shows nothing", async () => {
    writeText.mockRejectedValue(new Error("denied"));
    mount();
    openExport();
    fireEvent.click(screen.getByRole("button", { name: "Copy Private Key" }));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.queryByText("Copied!")).toBeNull();
  });

  it("without keys the boxes are empty, copying does nothing and saving does nothing", async () => {
    const f = fakeEngine(undefined, { pk: null, sk: null });
    mount(f);
    fireEvent.change(nameField(), { target: { value: "Zed" } });
    fireEvent.click(save());
    openExport();
    expect(screen.getByTestId("export-nsec").textContent).toBe("");
    expect(screen.getByTestId("export-npub").textContent).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Copy Private Key" }));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(writeText).not.toHaveBeenCalled();
    expect(f.relays.publishProfile).not.toHaveBeenCalled();
  });
});
