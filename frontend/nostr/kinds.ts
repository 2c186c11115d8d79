// Event kinds shared across the transport and the conversation engine.

export enum NostrKind {
  SEAL = 13,
  GIFT_WRAP = 1059,
}

/** The program's own kinds; both lie in the ephemeral range 20000–29999. */
export enum ZelvorKind {
  ZELVOR_PAYLOAD = 21000,
  ZELVOR_KEY_PACKAGE = 21001,
}

/** Leading zero bits mined into every outgoing gift wrap's id. */
export const DEFAULT_POW_DIFFICULTY = 16;
