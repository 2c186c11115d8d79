import { createRoot } from "react-dom/client";
import "./styles.css";

import { offerEnginesToAutomation } from "../conversations/mlsModule";

offerEnginesToAutomation();

const root = document.getElementById("root");
if (root) createRoot(root).render(<></>);
