// Public surface of the secure conversation engine.
export * from "./database";
export * from "./storage";
export * from "./mlsService";
export * from "./keyPackages";
export * from "./engine";
// Deleting a conversation: `engine.deletedGroups.deleteConversation(id, engine.db)`
// writes the registry first, then removes the MLS group and the rows.
export * from "./deletedGroups";
export * from "./resync";
export * from "./messageSync";
// The data views read the database client from `DataViewsContext`: the
// interface's database provider renders `<DataViewsProvider db={engine.db}>`
// around the screens (or provides `DataViewsContext` itself).
export * from "./dataViews";
export { instantiateMls, loadMls, offerEnginesToAutomation } from "./mlsModule";
