// Validates CycloneDX 1.5 JSON files against the schema that the npm package
// @cyclonedx/cyclonedx-library ships (res/schema/bom-1.5.SNAPSHOT.schema.json,
// with the SPDX licence list and signature schemas it refers to), through
// that package's own validator. Prints every error and exits 1 when a file is
// invalid.
//   node validate-cyclonedx.cjs TOOLS_DIR FILE...
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const [tools, ...files] = process.argv.slice(2);
const cdx = require(path.resolve(tools, 'node_modules', '@cyclonedx', 'cyclonedx-library'));

(async () => {
  const validator = new cdx.Validation.JsonStrictValidator(cdx.Spec.Version.v1dot5);
  let failed = false;
  for (const file of files) {
    const errors = await validator.validate(fs.readFileSync(file, 'utf8'));
    if (errors === null) {
      console.log(`valid CycloneDX 1.5: ${file}`);
    } else {
      failed = true;
      console.log(`invalid CycloneDX 1.5: ${file}`);
      // (An enum's list of allowed values, the SPDX licence list, is left out.)
      for (const error of errors) {
        if (error.params) delete error.params.allowedValues;
        console.log(JSON.stringify(error));
      }
    }
  }
  process.exit(failed ? 1 : 0);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
