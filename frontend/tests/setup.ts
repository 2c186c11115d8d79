// Test set-up: Node has no page WebSocket, so the relay pool uses the ws package.
import WebSocket from "ws";
import { useWebSocketImplementation } from "nostr-tools/pool";

useWebSocketImplementation(WebSocket);
