import { createRoot } from "react-dom/client";
import "./styles.css";

import { offerEnginesToAutomation } from "../conversations/mlsModule";
import { offerMiningToAutomation } from "../nostr/automation";

offerEnginesToAutomation();
offerMiningToAutomation();

const root = document.getElementById("root");
if (root) createRoot(root).render(<></>);
