// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useNavigate } from "react-router-dom";
import { ChatRoute } from "./ChatRoute";
import { RelayRefusal } from "../../../nostr/pool";
import { EngineWrapper, ME, PEER_HIGH, PEER_LOW, fakeEngine } from "../../../tests/conversation-screens";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

let go: (to: string) => void = () => undefined;
function Navigator() {
  go = useNavigate();
  return null;
}

function mount(f: ReturnType<typeof fakeEngine>, path: string) {
  return render(
    <EngineWrapper engine={f.engine}>
      <MemoryRouter initialEntries={[path]}>
        <Navigator />
        <Routes>
          <Route path="/chat/:chatId" element={<ChatRoute />} />
        </Routes>
      </MemoryRouter>
    </EngineWrapper>,
  );
}

const badge = () => screen.queryByTestId("encryption-badge")?.textContent ?? null;

describe("the conversation route", () => {
  it("an id that is not stored shows Loading... and keeps showing it", async () => {
    const f = fakeEngine();
    mount(f, "/chat/nope");
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.getByText("Loading...")).toBeTruthy();
    expect(f.mls.hasGroup).not.toHaveBeenCalled();
  });

  it("moving from an encrypted conversation to a new one shows the new one's own badge", async () => {
    const f = fakeEngine();
    const a = await f.db.dbCreateGroup("Chat with A", PEER_HIGH, false);
    const b = await f.db.dbCreateGroup("Chat with B", PEER_LOW, false);
    f.groupsWithMls.add(a.id);
    f.counts.set(a.id, 2);
    mount(f, `/chat/${a.id}`);
    await waitFor(() => expect(badge()).toBe("\u{1F512} E2EE"));
    act(() => go(`/chat/${b.id}`));
    // never the previous conversation's badge while the new one loads
    expect(badge()).not.toBe("\u{1F512} E2EE");
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe("Chat with B"));
    await waitFor(() => expect(badge()).toBe("\u23F3 Connecting..."));
  });

  it("closing a receiver's view stops its poll", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const f = fakeEngine();
    const b = await f.db.dbCreateGroup("Chat with B", PEER_LOW, false);
    const view = mount(f, `/chat/${b.id}`);
    await waitFor(() => expect(badge()).toBe("\u23F3 Connecting..."));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    const polled = f.mls.hasGroup.mock.calls.length;
    expect(polled).toBeGreaterThanOrEqual(3);
    view.unmount();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(f.mls.hasGroup.mock.calls.length).toBe(polled);
  });
});

describe("first contact while the user watches", () => {
  // A conversation the store made `ageMs` ago, on the clock the view reads.
  async function conversation(f: ReturnType<typeof fakeEngine>, peer: string, ageMs: number) {
    const g = await f.db.dbCreateGroup("Chat with Bob", peer, false);
    const stored = f.db.groups.find((x) => x.id === g.id)!;
    stored.created_at = Date.now() - ageMs;
    return stored;
  }
  const tick = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  it("the receiver's open view sends its resync request past 30 s and the badge turns without reopening", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const f = fakeEngine();
    const g = await conversation(f, PEER_LOW, 5000);
    // the initiator answers a request with a Welcome that message sync joins a few seconds later
    f.membership.requestGroupResync.mockImplementation(async () => {
      setTimeout(() => {
        f.groupsWithMls.add(g.id);
        f.counts.set(g.id, 2);
      }, 5000);
      return { success: true };
    });
    mount(f, `/chat/${g.id}`);
    await waitFor(() => expect(badge()).toBe("\u23F3 Connecting..."));
    await tick(20_000);
    expect(f.membership.requestGroupResync).not.toHaveBeenCalled();
    await tick(10_000);
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
    await tick(10_000);
    await waitFor(() => expect(badge()).toBe("\u{1F512} E2EE"));
    expect(f.membership.requestGroupResync).toHaveBeenCalledTimes(1);
  });

  it("the initiator's open view shows the group once the peer's request has put the peer in it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const f = fakeEngine();
    const g = await conversation(f, PEER_HIGH, 0);
    mount(f, `/chat/${g.id}`);
    await waitFor(() => expect(f.mls.createGroup).toHaveBeenCalledWith(g.id));
    // every attempt of the chain finds no key package and the chain runs out
    await tick(2000 * 12);
    expect(f.membership.initiateSecureChat).toHaveBeenCalledTimes(11);
    await waitFor(() => expect(badge()).toBe("\u{1F510} Pending"));
    // message sync answers the peer's resync request: the peer is in the group
    f.counts.set(g.id, 2);
    await tick(2000);
    await waitFor(() => expect(badge()).toBe("\u{1F512} E2EE"));
  });
});

describe("the conversation view", () => {
  async function openDirect(f = fakeEngine()) {
    const g = await f.db.dbCreateGroup("Chat with Bob", PEER_HIGH, false);
    mount(f, `/chat/${g.id}`);
    const input = (await screen.findByPlaceholderText("Type a message...")) as HTMLInputElement;
    return { f, g, input };
  }

  it("shows the empty lines, then the message sent, as the user's own", async () => {
    const { f, input } = await openDirect();
    screen.getByText("No messages yet.");
    screen.getByText("Start the conversation!");
    fireEvent.change(input, { target: { value: "hello there" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(f.db.messages[0]?.status).toBe("sent"));
    await waitFor(() => expect(input.value).toBe(""));
    const bubble = (await screen.findByText("hello there")).closest(".zv-bubble")!;
    await waitFor(() => expect(bubble.className).toContain("zv-bubble-own"));
    expect(screen.queryByText("Not sent")).toBeNull();
  });

  it("text of white space only is neither stored nor sent, and stays in the composer", async () => {
    const { f, input } = await openDirect();
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    fireEvent.keyDown(input, { key: "Enter" });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(f.db.messages).toHaveLength(0);
    expect(input.value).toBe("   ");
  });

  it("a double Enter and a click after one text make one message; the field stays editable and focused", async () => {
    const { f, input } = await openDirect();
    let release: () => void = () => undefined;
    f.relays.publishWrapped.mockImplementation(() => new Promise<void>((r) => (release = r)));
    input.focus();
    fireEvent.change(input, { target: { value: "once" } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await waitFor(() => expect(f.db.messages).toHaveLength(1));
    await screen.findByText("Sending...");
    expect(input.disabled).toBe(false);
    expect(input.value).toBe("");
    expect(document.activeElement).toBe(input);
    await act(async () => release());
    await waitFor(() => expect(f.db.messages[0].status).toBe("sent"));
    expect(f.db.messages).toHaveLength(1);
    expect(f.relays.publishWrapped).toHaveBeenCalledTimes(1);
  });

  it("messages written while one is sending are sent after it, one by one, in order", async () => {
    const { f, input } = await openDirect();
    const releases: (() => void)[] = [];
    f.relays.publishWrapped.mockImplementation(() => new Promise<void>((r) => releases.push(r)));
    for (const text of ["first", "second", "third"]) {
      fireEvent.change(input, { target: { value: text } });
      fireEvent.keyDown(input, { key: "Enter" });
      expect(input.value).toBe("");
    }
    // Shift+Enter neither sends nor submits a half-written message.
    fireEvent.change(input, { target: { value: "half" } });
    const shifted = fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    expect(shifted).toBe(false);
    expect(input.value).toBe("half");
    // Every copy is kept at once, in order, shown as sending while it waits its turn.
    await waitFor(() => expect(f.db.messages.map((m) => [m.content, m.status])).toEqual([
      ["first", "pending"],
      ["second", "pending"],
      ["third", "pending"],
    ]));
    await waitFor(() => expect(screen.getAllByText("Sending...")).toHaveLength(3));
    expect(screen.queryByText("Not sent")).toBeNull();
    for (let i = 0; i < 3; i++) {
      await waitFor(() => expect(releases).toHaveLength(i + 1));
      // one publication at a time
      expect(f.relays.publishWrapped).toHaveBeenCalledTimes(i + 1);
      await act(async () => releases[i]());
    }
    await waitFor(() => expect(f.db.messages.map((m) => [m.content, m.status])).toEqual([
      ["first", "sent"],
      ["second", "sent"],
      ["third", "sent"],
    ]));
    expect(f.relays.publishWrapped.mock.calls.map((c) => (c[0] as { content: string }).content)).toEqual(["first", "second", "third"]);
    expect(input.value).toBe("half");
  });

  it("a message too long for one gift wrap is refused with the reason, and its text stays", async () => {
    const { f, input } = await openDirect();
    const long = "x".repeat(60_000);
    fireEvent.change(input, { target: { value: long } });
    fireEvent.keyDown(input, { key: "Enter" });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toMatch(/too long to send\. At most about [0-9,]+ characters fit in one message here/);
    expect(input.value).toBe(long);
    expect(f.db.messages).toHaveLength(0);
    expect(f.relays.publishWrapped).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: "short" } });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a message whose copy could not be stored says why, and its text is back in the field", async () => {
    // The host's texts for a refused write: a full disk is named as such, anything else stays generic.
    const cases: [string, RegExp][] = [
      ["database or disk is full", /^disk full: the message could not be stored, so it was not sent\. Free some space and send it again; its text is back in the field\.$/],
      ["vault save failed: write zelvor.hold: No space left on device", /^disk full: /],
      ["The database is damaged: file is not a database", /^The message could not be stored, so it was not sent\. Its text is back in the field\.$/],
    ];
    for (const [hostText, shown] of cases) {
      const { f, input } = await openDirect();
      vi.spyOn(f.db, "dbCreateMessage").mockRejectedValueOnce(new Error(hostText));
      fireEvent.change(input, { target: { value: "kept" } });
      fireEvent.keyDown(input, { key: "Enter" });
      const alert = await screen.findByRole("alert");
      expect(alert.textContent, hostText).toMatch(shown);
      await waitFor(() => expect(input.value).toBe("kept"));
      expect(f.relays.publishWrapped).not.toHaveBeenCalled();
      f.outbox.stop();
      cleanup();
    }
  });

  it("a message sent reads neither Sending... nor Not sent while the view has yet to see its row change", async () => {
    const { f, input } = await openDirect();
    // The row's change to "sent" has not reached the view yet (its reload comes later).
    vi.spyOn(f.db, "dbUpdateMessage").mockResolvedValue(undefined as never);
    fireEvent.change(input, { target: { value: "on its way" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(f.relays.publishWrapped).toHaveBeenCalled());
    await waitFor(() => expect(f.outbox.size()).toBe(0));
    const bubble = (await screen.findByText("on its way")).closest(".zv-bubble")!;
    await waitFor(() => expect(screen.queryByText("Sending...")).toBeNull());
    expect(screen.queryByText("Not sent")).toBeNull();
    expect(bubble.className).not.toContain("zv-bubble-unsent");
  });

  it("a message every relay refused shows that it was not sent", async () => {
    const { f, input } = await openDirect();
    f.relays.publishWrapped.mockRejectedValue(new AggregateError([new RelayRefusal("blocked: not allowed")]));
    fireEvent.change(input, { target: { value: "lost" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await screen.findByText("Not sent");
    expect(f.db.messages[0].status).toBe("pending");
    expect(input.value).toBe("");
    expect(screen.getByText("lost").closest(".zv-bubble")!.className).toContain("zv-bubble-unsent");
  });

  it("a message no relay could be reached for reads Sending... in another view and after a reload, never Not sent", async () => {
    const { f, g, input } = await openDirect();
    f.relays.publishWrapped.mockRejectedValue(new AggregateError([new Error("connection failure: connection timed out")]));
    const other = await f.db.dbCreateGroup("Chat with Carol", PEER_LOW, false);
    for (const t of ["one", "two"]) {
      fireEvent.change(input, { target: { value: t } });
      fireEvent.keyDown(input, { key: "Enter" });
    }
    await waitFor(() => expect(screen.getAllByText("Sending...")).toHaveLength(2));
    // Away to another conversation and back: the state is the outbox's, not the view's.
    act(() => go(`/chat/${other.id}`));
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe("Chat with Carol"));
    act(() => go(`/chat/${g.id}`));
    await waitFor(() => expect(screen.getAllByText("Sending...")).toHaveLength(2));
    expect(screen.queryByText("Not sent")).toBeNull();
    // A reload: a new engine over the same database and vault records.
    f.outbox.stop();
    cleanup();
    const reloaded = fakeEngine(f.db, undefined, f.outboxRecords);
    reloaded.relays.publishWrapped.mockRejectedValue(new AggregateError([new Error("connection failure: connection timed out")]));
    mount(reloaded, `/chat/${g.id}`);
    await waitFor(() => expect(screen.getAllByText("Sending...")).toHaveLength(2));
    expect(screen.queryByText("Not sent")).toBeNull();
    reloaded.outbox.stop();
  });

  it("the field's unsent text of each conversation comes back after a reload; a sent one does not", async () => {
    const { f, g, input } = await openDirect();
    const other = await f.db.dbCreateGroup("Chat with Carol", PEER_LOW, false);
    fireEvent.change(input, { target: { value: "sent already" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(f.db.messages[0]?.status).toBe("sent"));
    fireEvent.change(input, { target: { value: "half-writ" } });
    act(() => go(`/chat/${other.id}`));
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe("Chat with Carol"));
    const inputC = screen.getByPlaceholderText("Type a message...") as HTMLInputElement;
    fireEvent.change(inputC, { target: { value: "для Карол" } });
    // The page ends (its process killed) after the pause in the typing.
    await new Promise((r) => setTimeout(r, 300));
    f.outbox.stop();
    cleanup();
    const reloaded = fakeEngine(f.db, undefined, f.outboxRecords);
    mount(reloaded, `/chat/${g.id}`);
    const back = (await screen.findByPlaceholderText("Type a message...")) as HTMLInputElement;
    await waitFor(() => expect(back.value).toBe("half-writ"));
    act(() => go(`/chat/${other.id}`));
    await waitFor(() => expect((screen.getByPlaceholderText("Type a message...") as HTMLInputElement).value).toBe("для Карол"));
    expect(f.outboxRecords.getItem("zelvor_drafts")).not.toBeNull();
    reloaded.outbox.stop();
  });

  it("messages of others are plain text; statuses have their marks", async () => {
    const f = fakeEngine();
    const g = await f.db.dbCreateGroup("Chat with Bob", PEER_HIGH, false);
    const bob = await f.db.dbCreateUser(PEER_HIGH, "Bob");
    await f.db.dbCreateMessage('<img src=x onerror="window.__pwned=1"><b>bold</b> https://evil.example', bob.id, g.id, "received", 21000);
    await f.db.dbCreateMessage("ciphertext", bob.id, g.id, "decryption_pending", 21000);
    await f.db.dbCreateMessage("garbled", bob.id, g.id, "decryption_failed", 21000);
    const { container } = mount(f, `/chat/${g.id}`);
    await screen.findByText("Decrypting message...");
    const hostile = screen.getByText(/onerror/);
    expect(hostile.closest(".zv-bubble")!.className).toContain("zv-bubble-other");
    expect(container.querySelector(".zv-messages img, .zv-messages b, .zv-messages a")).toBeNull();
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    expect(screen.queryByText("ciphertext")).toBeNull();
    expect(screen.getByText(/garbled/).closest(".zv-bubble")!.className).toContain("zv-bubble-failed");
  });

  it("a group's member count opens the members dialog, which lists the user as (you) and the admin's crown", async () => {
    const f = fakeEngine();
    const g = await f.db.dbCreateGroup("Team", null, true);
    const me = await f.db.dbCreateUser(ME, "Me");
    const bob = await f.db.dbCreateUser(PEER_HIGH, "Bob\u202Eevil");
    await f.db.dbAddGroupMember(g.id, me.id, "admin");
    await f.db.dbAddGroupMember(g.id, bob.id, "member");
    mount(f, `/chat/${g.id}`);
    fireEvent.click(await screen.findByRole("button", { name: "2 members" }));
    await screen.findByText("Group Members");
    await screen.findByText("Bobevil");
    screen.getByText("(you)");
    expect(screen.getAllByTitle("Admin")).toHaveLength(1);
    screen.getByText("Member management coming soon");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByText("Group Members")).toBeNull();
  });

  it("a route change during a send: the send finishes into its own conversation, the new view sends to its own peer", async () => {
    const f = fakeEngine();
    const a = await f.db.dbCreateGroup("Chat with A", PEER_HIGH, false);
    const b = await f.db.dbCreateGroup("Chat with B", PEER_LOW, false);
    let release: () => void = () => undefined;
    f.relays.publishWrapped.mockImplementationOnce(() => new Promise<void>((r) => (release = r)));
    mount(f, `/chat/${a.id}`);
    const inputA = (await screen.findByPlaceholderText("Type a message...")) as HTMLInputElement;
    fireEvent.change(inputA, { target: { value: "to A" } });
    fireEvent.keyDown(inputA, { key: "Enter" });
    await waitFor(() => expect(f.db.messages).toHaveLength(1));
    act(() => go(`/chat/${b.id}`));
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe("Chat with B"));
    const inputB = screen.getByPlaceholderText("Type a message...") as HTMLInputElement;
    expect(inputB.disabled).toBe(false);
    expect(inputB.value).toBe("");
    fireEvent.change(inputB, { target: { value: "to B" } });
    fireEvent.keyDown(inputB, { key: "Enter" });
    await waitFor(() => expect(f.db.messages).toHaveLength(2));
    await act(async () => release());
    await waitFor(() => expect(f.db.messages.every((m) => m.status === "sent")).toBe(true));
    expect(f.db.messages.map((m) => [m.content, m.group_id])).toEqual([
      ["to A", a.id],
      ["to B", b.id],
    ]);
    expect(f.relays.publishWrapped.mock.calls.map((c) => c[2])).toEqual([PEER_HIGH, PEER_LOW]);
  });
});
