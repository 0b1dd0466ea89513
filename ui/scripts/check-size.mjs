// The program embeds the built script; keep it within the reference size.
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const limit = 539_001;
const assets = join(fileURLToPath(new URL("..", import.meta.url)), "dist", "assets");
const scripts = readdirSync(assets).filter((name) => name.endsWith(".js"));
if (scripts.length !== 1) {
  console.error(`expected one script in ${assets}, found ${scripts.length}: ${scripts.join(", ")}`);
  process.exit(1);
}
const size = statSync(join(assets, scripts[0])).size;
console.log(`${scripts[0]}: ${size} bytes (limit ${limit})`);
if (size > limit) {
  console.error("the script is larger than the limit");
  process.exit(1);
}
