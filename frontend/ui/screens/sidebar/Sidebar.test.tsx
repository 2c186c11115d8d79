// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route } from "react-router-dom";
import { npubEncode } from "nostr-tools/nip19";
import { Sidebar } from "./Sidebar";
import { conversationActions } from "./actions";
import { EngineWrapper, ME, PEER_HIGH, PEER_LOW, fakeEngine, recordingClipboard, renderRoutes, where } from "../../../tests/conversation-screens";
import { KEY_REFUSED } from "../dialogs/publicKey";
import { MEMBER_LIMIT_REFUSED, OWN_KEY_REFUSED } from "../dialogs/NewGroupDialog";
import { GROUP_SETUP_MEMBER_LIMIT } from "../../../conversations/groupLimits";
import { GROUP_NAME_MAX } from "../../../nostr/peerText";

const KEY = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";

function mount(f = fakeEngine(), path = "/chat") {
  renderRoutes(f.engine, <Route path="/chat/*" element={<Sidebar />} />, [path]);
  return f;
}

const writeText = recordingClipboard();
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function startChat(text: string) {
  fireEvent.click(screen.getByRole("button", { name: "New Direct Message" }));
  const field = screen.getByPlaceholderText("npub... or hex");
  fireEvent.change(field, { target: { value: text } });
  fireEvent.click(screen.getByRole("button", { name: "Start Chat" }));
  return field as HTMLInputElement;
}

describe("the conversation list", () => {
  it("with no conversation shows the logo and No chats yet.", async () => {
    mount();
    expect(screen.getByAltText("Zelvor")).toBeTruthy();
    screen.getByText("No chats yet.");
  });

  it("a new direct conversation from an npub: default names, a member row, the list and the route", async () => {
    const f = mount();
    await startChat(npubEncode(KEY));
    await waitFor(() => expect(where()).toMatch(/^\/chat\/group-/));
    expect(f.db.users).toMatchObject([{ public_key: KEY, name: "User 3bf0c6..." }]);
    expect(f.db.groups).toMatchObject([{ name: "Chat with User 3bf0c6...", recipient_pubkey: KEY, is_group: false }]);
    expect(f.db.members).toMatchObject([{ user_id: f.db.users[0].id, role: "member" }]);
    expect(f.relays.fetchProfile).toHaveBeenCalledWith(KEY);
    await screen.findByText("User 3bf0c6...");
    expect(screen.queryByText("New Chat")).toBeNull();
  });

  it("the same peer in hex capitals is the same user; a second Start Chat makes a second conversation", async () => {
    const f = mount();
    await startChat(KEY);
    await waitFor(() => expect(f.db.groups).toHaveLength(1));
    await waitFor(() => expect(screen.queryByText("New Chat")).toBeNull());
    await startChat(KEY.toUpperCase());
    await waitFor(() => expect(f.db.groups).toHaveLength(2));
    expect(f.db.users).toHaveLength(1);
    await waitFor(() => expect(screen.getAllByText("User 3bf0c6...")).toHaveLength(2));
  });

  it("text that is not a public key is refused inline and nothing is stored", async () => {
    const f = mount();
    const field = await startChat("bob");
    await screen.findByText(KEY_REFUSED);
    expect(field.value).toBe("bob");
    expect(f.db.users).toHaveLength(0);
    expect(f.relays.fetchProfile).not.toHaveBeenCalled();
  });

  it("a stored peer takes the name of its fetched profile; without a profile it keeps its name", async () => {
    const f = fakeEngine();
    await f.db.dbCreateUser(PEER_HIGH, "Alice");
    await f.db.dbCreateUser(PEER_LOW, "Carol");
    f.relays.fetchProfile.mockImplementation(async (k: string) => (k === PEER_HIGH ? { name: "Alicia" } : null));
    mount(f);
    await startChat(PEER_HIGH);
    await waitFor(() => expect(f.db.groups).toHaveLength(1));
    expect(f.db.users.find((u) => u.public_key === PEER_HIGH)?.name).toBe("Alicia");
    expect(f.db.groups[0].name).toBe("Chat with Alicia");
    await waitFor(() => expect(screen.queryByText("New Chat")).toBeNull());
    await startChat(PEER_LOW);
    await waitFor(() => expect(f.db.groups).toHaveLength(2));
    expect(f.db.groups[1].name).toBe("Chat with Carol");
  });

  it("a failed store keeps the dialog open with its text and Start Chat again", async () => {
    const f = fakeEngine();
    f.db.failing.set("dbCreateGroup", "Database not initialized");
    mount(f);
    const field = await startChat(KEY);
    await waitFor(() => expect(screen.getByRole("button", { name: "Start Chat" })).toBeTruthy());
    expect(field.value).toBe(KEY);
    expect(where()).toBe("/chat");
  });

  it("Cancel keeps the typed key for the next opening", async () => {
    mount();
    fireEvent.click(screen.getByRole("button", { name: "New Direct Message" }));
    fireEvent.change(screen.getByPlaceholderText("npub... or hex"), { target: { value: "abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByText("New Chat")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "New Direct Message" }));
    expect((screen.getByPlaceholderText("npub... or hex") as HTMLInputElement).value).toBe("abc");
  });

  it("a new group: members added once, the admin row first, then the members in order", async () => {
    const f = mount();
    fireEvent.click(screen.getByRole("button", { name: "New Group" }));
    const create = screen.getByRole("button", { name: "Create Group" }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    screen.getByText("Add at least one member to create a group");
    fireEvent.change(screen.getByPlaceholderText("My Group"), { target: { value: "  Team  " } });
    const member = screen.getByPlaceholderText("npub... or hex public key") as HTMLInputElement;
    expect((screen.getByRole("button", { name: "Add member" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(member, { target: { value: ` ${PEER_LOW} ` } });
    fireEvent.keyDown(member, { key: "Enter" });
    expect(member.value).toBe("");
    fireEvent.change(member, { target: { value: npubEncode(PEER_LOW) } });
    fireEvent.click(screen.getByRole("button", { name: "Add member" }));
    expect(member.value).toBe(npubEncode(PEER_LOW)); // already in the list: nothing changes
    fireEvent.change(member, { target: { value: PEER_HIGH } });
    fireEvent.keyDown(member, { key: "Enter" });
    fireEvent.change(member, { target: { value: "nobody" } });
    fireEvent.keyDown(member, { key: "Enter" });
    screen.getByText(KEY_REFUSED);
    screen.getByText("Members (2)");
    screen.getByText("0000000000...0000000000");
    expect(create.disabled).toBe(false);
    fireEvent.click(create);
    expect(screen.queryByText("New Group")).toBeNull();
    await waitFor(() => expect(where()).toMatch(/^\/chat\/group-/));
    expect(f.db.groups).toMatchObject([{ name: "Team", recipient_pubkey: null, is_group: true }]);
    const byId = new Map(f.db.users.map((u) => [u.id, u]));
    expect(f.db.members.map((m) => [byId.get(m.user_id)!.public_key, m.role])).toEqual([
      [ME, "admin"],
      [PEER_LOW, "member"],
      [PEER_HIGH, "member"],
    ]);
    expect(byId.get(f.db.members[0].user_id)!.name).toBe("Me");
    expect(byId.get(f.db.members[1].user_id)!.name).toBe("User 000000...");
  });

  it("a new group refuses the own key (hex, npub, capitals) with a reason; the admin is one member", async () => {
    const f = mount();
    fireEvent.click(screen.getByRole("button", { name: "New Group" }));
    fireEvent.change(screen.getByPlaceholderText("My Group"), { target: { value: "Three" } });
    const member = screen.getByPlaceholderText("npub... or hex public key") as HTMLInputElement;
    for (const own of [ME, ME.toUpperCase(), npubEncode(ME), npubEncode(ME).toUpperCase()]) {
      fireEvent.change(member, { target: { value: own } });
      fireEvent.keyDown(member, { key: "Enter" });
      screen.getByText(OWN_KEY_REFUSED);
      expect(member.value).toBe(own);
    }
    screen.getByText("Members (0)");
    fireEvent.change(member, { target: { value: PEER_LOW } });
    fireEvent.keyDown(member, { key: "Enter" });
    expect(screen.queryByText(OWN_KEY_REFUSED)).toBeNull();
    fireEvent.change(member, { target: { value: PEER_HIGH } });
    fireEvent.keyDown(member, { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "Create Group" }));
    await waitFor(() => expect(f.db.members).toHaveLength(3));
    const byId = new Map(f.db.users.map((u) => [u.id, u]));
    expect(f.db.members.map((m) => byId.get(m.user_id)!.public_key)).toEqual([ME, PEER_LOW, PEER_HIGH]);
  });

  it("a new group takes members up to the limit, refuses one more naming the limit, and cuts a long name", async () => {
    const f = mount();
    fireEvent.click(screen.getByRole("button", { name: "New Group" }));
    fireEvent.change(screen.getByPlaceholderText("My Group"), { target: { value: "Big\u202E " + "n".repeat(300) } });
    const member = screen.getByPlaceholderText("npub... or hex public key") as HTMLInputElement;
    const others = Array.from({ length: GROUP_SETUP_MEMBER_LIMIT }, (_, i) => (i + 1).toString(16).padStart(64, "0"));
    for (const key of others) {
      fireEvent.change(member, { target: { value: key } });
      fireEvent.keyDown(member, { key: "Enter" });
    }
    screen.getByText(`Members (${GROUP_SETUP_MEMBER_LIMIT - 1})`);
    screen.getByText(MEMBER_LIMIT_REFUSED);
    expect(MEMBER_LIMIT_REFUSED).toContain(String(GROUP_SETUP_MEMBER_LIMIT));
    fireEvent.click(screen.getByRole("button", { name: "Create Group" }));
    await waitFor(() => expect(f.db.members).toHaveLength(GROUP_SETUP_MEMBER_LIMIT), { timeout: 20_000 });
    expect(f.db.groups[0].name).toBe(("Big " + "n".repeat(300)).slice(0, GROUP_NAME_MAX));
  }, 60_000);

  it("creating a group never stores the own key as a second member, nor a group above the limit", async () => {
    const cases: [string, string[], number][] = [
      ["own key and a repeat", [ME, PEER_LOW, PEER_LOW.toUpperCase(), ME.toUpperCase()], 2],
      ["only the own key", [ME], 0],
      ["above the limit", Array.from({ length: GROUP_SETUP_MEMBER_LIMIT }, (_, i) => (i + 1).toString(16).padStart(64, "0")), 0],
    ];
    for (const [what, keys, rows] of cases) {
      const f = fakeEngine();
      const actions = conversationActions({
        engine: f.engine,
        myPublicKey: ME,
        navigate: () => undefined,
        currentPath: () => "/chat",
        closeNewChat: () => undefined,
        closeNewGroup: () => undefined,
      });
      await actions.createGroupChat("Team", keys);
      expect(f.db.members.length, what).toBe(rows);
      expect(f.db.groups.length, what).toBe(rows === 0 ? 0 : 1);
    }
  });

  it("Cancel empties the group dialog", async () => {
    mount();
    fireEvent.click(screen.getByRole("button", { name: "New Group" }));
    fireEvent.change(screen.getByPlaceholderText("My Group"), { target: { value: "Team" } });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "New Group" }));
    expect((screen.getByPlaceholderText("My Group") as HTMLInputElement).value).toBe("");
  });

  it("deleting asks first; declining keeps it, confirming removes it and leaves the open conversation", async () => {
    const f = fakeEngine();
    const g = await f.db.dbCreateGroup("Chat with Bob", PEER_HIGH, false);
    const other = await f.db.dbCreateGroup("Team", null, true);
    await f.db.dbCreateUser(PEER_HIGH, "Bob");
    mount(f, `/chat/${g.id}`);
    const row = (await screen.findByText("Bob")).closest("li")!;
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(within(row).getByRole("button", { name: "Delete conversation" }));
    expect(confirm).toHaveBeenCalledWith("Are you sure you want to delete the chat with Bob?");
    expect(f.db.groups).toHaveLength(2);
    // deleting another conversation leaves the view where it is
    confirm.mockReturnValue(true);
    const teamRow = screen.getByText("Team").closest("li")!;
    fireEvent.click(within(teamRow).getByRole("button", { name: "Delete conversation" }));
    await waitFor(() => expect(f.db.groups).toHaveLength(1));
    expect(f.membership.markGroupAsDeleted).toHaveBeenCalledWith(other.id);
    expect(where()).toBe(`/chat/${g.id}`);
    fireEvent.click(within(row).getByRole("button", { name: "Delete conversation" }));
    await waitFor(() => expect(screen.queryByText("Bob")).toBeNull());
    expect(f.membership.markGroupAsDeleted).toHaveBeenCalledWith(g.id);
    expect(where()).toBe("/chat");
    await screen.findByText("No chats yet.");
  });

  it("a failed delete is logged and does not mark the conversation deleted", async () => {
    const f = fakeEngine();
    await f.db.dbCreateGroup("Team", null, true);
    f.db.failing.set("dbDeleteGroup", "boom");
    mount(f);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    fireEvent.click(await screen.findByRole("button", { name: "Delete conversation" }));
    await waitFor(() => expect(f.logger.lines).toContainEqual(["error", "Failed to delete group:", "boom"]));
    expect(f.membership.markGroupAsDeleted).not.toHaveBeenCalled();
  });

  it("the footer shows the own key; its copy button copies it and shows a check mark for 2 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    mount();
    expect(screen.getByTestId("own-public-key").textContent).toBe(ME);
    const copy = screen.getByRole("button", { name: "Copy Public Key" });
    fireEvent.click(copy);
    expect(writeText).toHaveBeenCalledWith(ME);
    expect(copy.querySelector(".zv-copied")).not.toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2001);
    });
    expect(copy.querySelector(".zv-copied")).toBeNull();
  });

  it("a direct row copies the peer key; a group row has no copy button", async () => {
    const f = fakeEngine();
    await f.db.dbCreateGroup("Chat with Bob", PEER_HIGH, false);
    await f.db.dbCreateGroup("Team", null, true);
    mount(f);
    const direct = (await screen.findByText("Chat with Bob")).closest("li")!;
    fireEvent.click(within(direct).getByRole("button", { name: "Copy public key" }));
    expect(writeText).toHaveBeenCalledWith(PEER_HIGH);
    const team = screen.getByText("Team").closest("li")!;
    expect(within(team).queryByRole("button", { name: "Copy public key" })).toBeNull();
  });

  it("the settings button goes to the settings; a row goes to its conversation", async () => {
    const f = fakeEngine();
    const g = await f.db.dbCreateGroup("Team", null, true);
    mount(f);
    fireEvent.click(await screen.findByText("Team"));
    expect(where()).toBe(`/chat/${g.id}`);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(where()).toBe("/chat/settings");
  });

  it("without an own key there is no footer, and a new group does nothing", async () => {
    const f = fakeEngine(undefined, { pk: null, sk: null });
    mount(f);
    expect(screen.queryByText("My Public Key:")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "New Group" }));
    fireEvent.change(screen.getByPlaceholderText("My Group"), { target: { value: "Team" } });
    const member = screen.getByPlaceholderText("npub... or hex public key");
    fireEvent.change(member, { target: { value: PEER_LOW } });
    fireEvent.keyDown(member, { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "Create Group" }));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(f.db.groups).toHaveLength(0);
  });

  it("hostile names are drawn as text, without direction controls, and pictures only from https", async () => {
    const f = fakeEngine();
    await f.db.dbCreateGroup("Chat with x", PEER_HIGH, false);
    const u = await f.db.dbCreateUser(PEER_HIGH, "<b>Mallory</b>\u202Egpj.exe");
    await f.db.dbUpdateUser(u.id, null, "javascript:alert(1)");
    const { container } = render(
      <EngineWrapper engine={f.engine}>
        <MemoryRouter initialEntries={["/chat"]}>
          <Sidebar />
        </MemoryRouter>
      </EngineWrapper>,
    );
    await screen.findByText("<b>Mallory</b>gpj.exe");
    expect(container.querySelector(".zv-chat-list b")).toBeNull();
    expect(container.querySelector(".zv-chat-list img")).toBeNull();
  });

  it("a double click on Start Chat makes one conversation", async () => {
    const f = fakeEngine();
    let release: (v: null) => void = () => undefined;
    f.relays.fetchProfile.mockImplementation(() => new Promise((r) => (release = r)));
    mount(f);
    fireEvent.click(screen.getByRole("button", { name: "New Direct Message" }));
    fireEvent.change(screen.getByPlaceholderText("npub... or hex"), { target: { value: KEY } });
    const start = screen.getByRole("button", { name: "Start Chat" });
    fireEvent.click(start);
    fireEvent.click(start);
    fireEvent.submit(start.closest("form")!);
    await screen.findByText("Connecting...");
    expect((screen.getByPlaceholderText("npub... or hex") as HTMLInputElement).disabled).toBe(true);
    await act(async () => release(null));
    await waitFor(() => expect(f.db.groups).toHaveLength(1));
    await waitFor(() => expect(screen.queryByText("New Chat")).toBeNull());
    expect(f.relays.fetchProfile).toHaveBeenCalledTimes(1);
  });

  it("with the engine's own start of a direct conversation, Start Chat opens the one it gives (a deleted one again under its id)", async () => {
    const f = fakeEngine();
    const startDirectConversation = vi.fn(async (peer: string, name: string) => f.db.dbCreateGroup(name, peer, false, "deleted-before"));
    f.engine.membership.startDirectConversation = startDirectConversation;
    mount(f);
    await startChat(KEY);
    await waitFor(() => expect(where()).toBe("/chat/deleted-before"));
    expect(startDirectConversation).toHaveBeenCalledWith(KEY, "Chat with User 3bf0c6...");
    expect(f.db.groups.map((g) => g.id)).toEqual(["deleted-before"]);
  });

  it("with the engine's own deletion, a deletion that cannot be recorded removes nothing", async () => {
    const f = fakeEngine();
    await f.db.dbCreateGroup("Team", null, true);
    const deleteConversation = vi.fn(async (_id: string) => {
      throw new Error("Failed to record the deletion of the conversation");
    });
    f.engine.membership.deleteConversation = deleteConversation;
    mount(f);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    fireEvent.click(await screen.findByRole("button", { name: "Delete conversation" }));
    await waitFor(() => expect(deleteConversation).toHaveBeenCalledWith(f.db.groups[0].id));
    await waitFor(() => expect(f.logger.lines.some((l) => l[1] === "Failed to delete group:")).toBe(true));
    expect(f.db.groups).toHaveLength(1);
  });
});
