// The page's own addresses. They stay clear of the server's reserved prefixes (/v2, /sessions,
// /agents, /config, /health, /runtime), which never reach the page.
export type Screen = "projects" | "settings" | "secrets" | "inspect";
export type Route = { name: "home" } | { name: "chat"; id: string } | { name: Screen };

// The screens beside the sessions, in the order the sidebar lists them.
export const SCREENS: { name: Screen; path: string; label: string }[] = [
  { name: "projects", path: "/projects", label: "Projects" },
  { name: "settings", path: "/settings", label: "Settings" },
  { name: "secrets", path: "/secrets", label: "Secrets" },
  { name: "inspect", path: "/inspect", label: "Agents and tools" },
];

export function parseRoute(path: string): Route {
  const m = /^\/chat\/([0-9a-fA-F-]{36})\/?$/.exec(path);
  if (m) return { name: "chat", id: m[1].toLowerCase() };
  const screen = SCREENS.find((s) => path === s.path || path === `${s.path}/`);
  return screen ? { name: screen.name } : { name: "home" };
}

export function chatPath(id: string): string {
  return `/chat/${id}`;
}
