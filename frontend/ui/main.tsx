import { createRoot } from "react-dom/client";
import "./styles.css";

import { offerEnginesToAutomation } from "../conversations/mlsModule";
import { offerMiningToAutomation } from "../nostr/automation";
import { App } from "./app/App";
import { DatabaseProvider } from "./app/DatabaseProvider";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { createPageServices, ServicesProvider } from "./services";

offerEnginesToAutomation();
offerMiningToAutomation();

const services = createPageServices();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <ErrorBoundary>
      <ServicesProvider services={services}>
        <DatabaseProvider>
          <App />
        </DatabaseProvider>
      </ServicesProvider>
    </ErrorBoundary>,
  );
}
