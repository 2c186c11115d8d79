// Two or three programs with identities, and a direct conversation between
// two of them set up the way users do it.
import { World } from "./world.mjs";
import { E2EE, onboard, openChat, startDirectChat, waitBadge } from "./flows.mjs";

export async function people(world, names) {
  const screens = [];
  for (const n of names) screens.push(await world.open(n.toLowerCase()));
  const keys = await Promise.all(screens.map((s, i) => onboard(s, names[i])));
  return names.map((n, i) => ({ name: n, screen: screens[i], key: keys[i] }));
}

// A direct conversation opened by `starter`; resolves once both show the badge.
export async function directChat(starter, other, limitMs = 150000) {
  const t = Date.now();
  await startDirectChat(starter.screen, other.key);
  await openChat(other.screen, starter.name, limitMs);
  await Promise.all([waitBadge(starter.screen, E2EE, limitMs), waitBadge(other.screen, E2EE, limitMs)]);
  return Date.now() - t;
}

export async function freshWorld(worlds, options) {
  const w = await World.start(options);
  worlds.push(w);
  return w;
}

// The lower and the higher key of two people.
export const byKey = (x, y) => (x.key < y.key ? [x, y] : [y, x]);
