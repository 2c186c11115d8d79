// The page's own engine for the conversation screens, made from the page's
// services.
import type { ReactNode } from "react";

export function PageEngine(_props: { children?: ReactNode }): never {
  throw new Error("the conversation engine is not available in this build");
}
