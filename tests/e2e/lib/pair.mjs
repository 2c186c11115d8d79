// Two or three programs with identities, and a direct conversation between
// two of them set up the way users do it.
import { World } from "./world.mjs";
import { E2EE, onboard, openChat, send, startDirectChat, waitBadge, waitBubble } from "./flows.mjs";

export async function people(world, names) {
  const screens = [];
  for (const n of names) screens.push(await world.open(n.toLowerCase()));
  const keys = await Promise.all(screens.map((s, i) => onboard(s, names[i])));
  return names.map((n, i) => ({ name: n, screen: screens[i], key: keys[i] }));
}

// A direct conversation opened by `starter`, who writes first: the peer's
// list shows a conversation only once a message came (a Welcome alone makes
// none). Resolves once both show the badge, with the time from opening it.
export async function directChat(starter, other, { first = `hello from ${starter.name}`, limitMs = 180000 } = {}) {
  const t = Date.now();
  await startDirectChat(starter.screen, other.key);
  // The lower key sets the group up at once; wait for it, so that the first
  // message goes out encrypted.
  if (starter.key < other.key) await waitBadge(starter.screen, E2EE, limitMs);
  await send(starter.screen, first);
  await openChat(other.screen, [starter.name, starter.key.slice(0, 8)], limitMs);
  await waitBubble(other.screen, first, limitMs);
  await Promise.all([waitBadge(starter.screen, E2EE, limitMs), waitBadge(other.screen, E2EE, limitMs)]);
  return Date.now() - t;
}

// A new world for a test; the worlds of earlier tests of the file end first
// (they hold the proxy's and the relay's ports).
export async function freshWorld(worlds, options) {
  while (worlds.length) await worlds.pop().end();
  const w = await World.start(options);
  worlds.push(w);
  return w;
}

// The lower and the higher key of two people.
export const byKey = (x, y) => (x.key < y.key ? [x, y] : [y, x]);
