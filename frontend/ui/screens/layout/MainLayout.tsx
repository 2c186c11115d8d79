import { Outlet } from "react-router-dom";

import { useServices } from "../../services";
import { Sidebar } from "../sidebar/Sidebar";
import { StorageNotices } from "./StorageNotices";

/** The main frame: the conversation list beside the main column. */
export function MainLayout() {
  const { engine } = useServices();
  return (
    <div className="main-layout" data-screen="main">
      <Sidebar />
      <main className="main-column">
        <StorageNotices problems={engine.problems} />
        <Outlet />
      </main>
    </div>
  );
}
