// Drives `kest mcp` with the official MCP TypeScript SDK's client over standard input and output,
// as an agent's MCP host would, against a desktop on the local socket.
//
//   node client.mjs KEST LOCAL_OPTION SCRATCH_DIR
//
// Prints one line per check passed and ends with status 0, or names the failed check on standard
// error and ends with status 1.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [kest, local, scratch] = process.argv.slice(2);

function check(what, condition, detail) {
  if (!condition) {
    console.error(`FAILED: ${what}${detail === undefined ? "" : ": " + JSON.stringify(detail)}`);
    process.exit(1);
  }
  console.log(`ok: ${what}`);
}

const texts = (result) => result.content.filter((c) => c.type === "text").map((c) => c.text);

const transport = new StdioClientTransport({ command: kest, args: [local, "mcp"], stderr: "inherit" });
const client = new Client({ name: "vornalith-tests", version: "1.0.0" });
await client.connect(transport);

const version = client.getServerVersion();
check("initialize names the server", version?.name === "vornalith" && version?.version === "0.4.10",
  version);
check("initialize gives instructions", (client.getInstructions() ?? "").includes("vl.getMachine"));

const { tools } = await client.listTools();
check("tools/list offers the two tools",
  tools.map((t) => t.name).join(",") === "vornalith_repl,vornalith_reset", tools.map((t) => t.name));
check("the REPL tool's schema bounds timeoutMs",
  tools[0].inputSchema.properties.timeoutMs.maximum === 120000, tools[0].inputSchema);

const repl = (code, timeoutMs) =>
  client.callTool({ name: "vornalith_repl", arguments: timeoutMs ? { code, timeoutMs } : { code } },
    undefined, { timeout: 150000 });

const bound = await repl('const mac = await vl.getMachine("local"); const shot = await mac.screenshot();');
check("a cell binds the machine and takes a screenshot", !bound.isError, bound);
const images = bound.content.filter((c) => c.type === "image");
check("the screenshot is one PNG image item", images.length === 1 && images[0].mimeType === "image/png",
  bound.content.map((c) => c.type));

execFileSync(kest, [local, "local", "screenshot", join(scratch, "line-mode.png")]);
const lineMode = readFileSync(join(scratch, "line-mode.png"));
check("its PNG equals the line command's", Buffer.from(images[0].data, "base64").equals(lineMode),
  { cell: images[0].data.length, line: lineMode.length });

const kept = await repl("console.log(shot.width, shot.height, mac.name)");
check("bindings persist from cell to cell", !kept.isError && texts(kept).length === 3, kept);

for (const [name, code] of [
  ["endless loop", "for (;;) {}"],
  ["deep recursion", "function f() { return f() + 1 } f()"],
  ["catastrophic regular expression", "/(a+)+$/.test('a'.repeat(40) + 'b')"],
]) {
  const runaway = await repl(code, 1000);
  check(`a runaway cell (${name}) is an error result`, runaway.isError === true, runaway);
  const next = await repl("console.log(1 + 1)");
  check(`the cell after it (${name}) works`, !next.isError && texts(next)[0] === "2", next);
}

const afterTimeout = await repl("console.log(typeof mac)");
check("a time-out cleared the REPL", texts(afterTimeout)[0] === "undefined", afterTimeout);

await repl('globalThis.again = await vl.getMachine("local")');
const reset = await client.callTool({ name: "vornalith_reset", arguments: {} });
check("reset answers", texts(reset)[0] === "REPL cleared.", reset);
const cleared = await repl("console.log(typeof again)");
check("reset cleared the bindings", texts(cleared)[0] === "undefined", cleared);

const unknown = await client.callTool({ name: "nothing", arguments: {} });
check("an unknown tool is an error result", unknown.isError === true, unknown);

await client.close();
console.log("done");
