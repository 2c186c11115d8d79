// Public surface of the secure conversation engine.
export * from "./database";
export * from "./storage";
export * from "./mlsService";
export * from "./keyPackages";
export * from "./engine";
export { instantiateMls, loadMls, offerEnginesToAutomation } from "./mlsModule";
