// The page's own addresses. They stay clear of the server's reserved prefixes (/v2, /sessions,
// /agents, /config, /health, /runtime), which never reach the page.
export type Route = { name: "home" } | { name: "chat"; id: string };

export function parseRoute(path: string): Route {
  const m = /^\/chat\/([0-9a-fA-F-]{36})\/?$/.exec(path);
  return m ? { name: "chat", id: m[1].toLowerCase() } : { name: "home" };
}

export function chatPath(id: string): string {
  return `/chat/${id}`;
}
