// How many people one group conversation can hold and still be set up for
// end-to-end encryption. Each newcomer gets the group's Welcome in one gift
// wrap, and the Welcome carries the whole ratchet tree (one leaf per member)
// plus one encrypted group secret per newcomer, so it grows with every
// member; a group whose Welcome cannot fit one wrap would never get its MLS
// group and every message would go out without it. Measured with the engine
// over key packages as this program makes them (see the size test beside
// this file): the Welcome for this many members fits, one more does not.
export const GROUP_SETUP_MEMBER_LIMIT = 89;
