import { expect, it } from "vitest";
import { send, waitReady } from "./page";
import { useWorld } from "./world";

const w = useWorld();

it("runs no script and loads nothing from elsewhere whatever the model writes", async () => {
  const tab = await w.open();
  const { page } = tab;
  const hostile = [
    'Look: <img src=x onerror="window.__pwned=1"> ',
    "and ![chart](http://127.0.0.2:9/chart.png) ",
    "<script>window.__pwned=2</script> ",
    '<a href="javascript:window.__pwned=3">click</a> ',
    '<div style="background:url(http://127.0.0.2:9/bg.png)">styled</div>',
  ];
  await w.fake.push({ content: hostile });
  await send(page, "Say something nasty");
  const link = page.locator(".msg.assistant a.image-link", { hasText: "chart" });
  await link.waitFor();
  await waitReady(page);
  // Live, and again as the stored history shows it after a reload.
  for (const when of ["live", "reloaded"]) {
    if (when === "reloaded") {
      await page.reload();
      await link.waitFor();
    }
    expect(await link.getAttribute("href"), when).toBe("http://127.0.0.2:9/chart.png");
    // The raw HTML is shown as the text it is.
    expect(await page.locator(".msg.assistant .markdown").innerText(), when).toContain('<img src=x onerror="window.__pwned=1">');
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned), when).toBeUndefined();
    expect(await page.locator(".conversation img").count(), when).toBe(0);
  }
  expect(tab.foreign).toEqual([]);
  expect(tab.errors).toEqual([]);
});
