import { describe, expect, it } from "vitest";
import { BADGE_CONNECTING, BADGE_E2EE, BADGE_PENDING, encryptionBadge, headerTitle, isGroupLike, memberCount, memberCountLabel } from "./headerRules";

describe("the encryption badge: the first rule that holds decides", () => {
  it.each([
    // mlsMemberCount, initiating, hasRecipient, groupLike, badge
    [2, true, true, false, BADGE_E2EE],
    [3, false, false, true, BADGE_E2EE],
    [1, true, true, false, BADGE_CONNECTING],
    [1, true, false, false, BADGE_CONNECTING],
    [1, false, true, false, BADGE_PENDING],
    [1, false, false, true, BADGE_PENDING],
    [1, false, false, false, null],
    [0, false, false, false, null],
  ])("count %i, initiating %s, recipient %s, group-like %s", (mlsMemberCount, isInitiatingE2EE, hasRecipient, groupLike, badge) => {
    expect(encryptionBadge({ mlsMemberCount, isInitiatingE2EE, hasRecipient, groupLike })).toEqual(badge);
  });

  it("texts, symbols and tooltips", () => {
    expect(BADGE_E2EE).toEqual({ text: "\u{1F512} E2EE", tooltip: "End-to-end encrypted", tone: "green" });
    expect(BADGE_CONNECTING).toEqual({ text: "\u23F3 Connecting...", tooltip: "Establishing encryption...", tone: "yellow" });
    expect(BADGE_PENDING).toEqual({ text: "\u{1F510} Pending", tooltip: "Waiting for encryption setup", tone: "grey" });
  });
});

describe("member count", () => {
  it.each([
    [1, 1, 1, "1 member"],
    [2, 1, 2, "2 members"],
    [0, 3, 3, "3 members"],
    [0, 1, 1, "1 member"],
    [0, 0, 1, "1 member"],
    [4, 9, 4, "4 members"],
  ])("%i rows, MLS count %i", (rows, mls, n, label) => {
    const members = Array.from({ length: rows }, () => ({}));
    expect(memberCount(members, mls)).toBe(n);
    expect(memberCountLabel(n)).toBe(label);
  });
});

describe("title and group-likeness", () => {
  const direct = { is_group: false, name: "Chat with User 3bf0c6..." };
  it.each([
    ["direct, peer named", direct, [{}], { name: "Alice" }, "Alice"],
    ["direct, peer without name", direct, [{}], { name: null }, "Chat with User 3bf0c6..."],
    ["direct, no peer row", direct, [], null, "Chat with User 3bf0c6..."],
    ["direct with two member rows is group-like", direct, [{}, {}], { name: "Alice" }, "Chat with User 3bf0c6..."],
    ["group", { is_group: true, name: "Team" }, [], { name: "Alice" }, "Team"],
    ["bidi controls in a peer name", direct, [], { name: "Eve\u202Egnp.exe" }, "Evegnp.exe"],
  ])("%s", (_w, group, members, peer, title) => {
    expect(headerTitle(group, members, peer)).toBe(title);
  });
  it("group-like", () => {
    expect(isGroupLike({ is_group: true }, [])).toBe(true);
    expect(isGroupLike({ is_group: false }, [{}])).toBe(false);
    expect(isGroupLike({ is_group: false }, [{}, {}])).toBe(true);
  });
});
