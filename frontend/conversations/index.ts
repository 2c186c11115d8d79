// Public surface of the secure conversation engine.
export * from "./database";
export * from "./storage";
export * from "./mlsService";
export * from "./keyPackages";
export * from "./engine";
export * from "./deletedGroups";
export * from "./resync";
export * from "./messageSync";
// The data views read the database client from `DataViewsContext`: the
// interface's database provider renders `<DataViewsProvider db={engine.db}>`
// around the screens (or provides `DataViewsContext` itself).
export * from "./dataViews";
export { instantiateMls, loadMls, offerEnginesToAutomation } from "./mlsModule";
