// Test set-up: Node has no page WebSocket, so the relay pools use the ws package.
import WebSocket from "ws";
import { useWebSocketImplementation } from "nostr-tools/pool";
import { useWebSocketImplementation as usePoolWebSocket } from "../nostr/pool";

useWebSocketImplementation(WebSocket);
usePoolWebSocket(WebSocket);
