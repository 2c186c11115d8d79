import { Outlet } from "react-router-dom";

import { Sidebar } from "../sidebar/Sidebar";

/** The main frame: the conversation list beside the main column. */
export function MainLayout() {
  return (
    <div className="main-layout" data-screen="main">
      <Sidebar />
      <main className="main-column">
        <Outlet />
      </main>
    </div>
  );
}
