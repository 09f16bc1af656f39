// Validates a CycloneDX 1.5 JSON bill of materials against the schemas that
// the CycloneDX library bundles; prints "valid", or the errors and exits 1.
//     node validate.js FILE
'use strict';
const fs = require('fs');
const { Validation } = require('@cyclonedx/cyclonedx-library');

// The format's version, as the library names it.
const cycloneDxVersion = '1.5';

const data = fs.readFileSync(process.argv[2], 'utf8');
new Validation.JsonStrictValidator(cycloneDxVersion).validate(data).then(
  (errors) => {
    if (errors === null) {
      console.log('valid');
    } else {
      console.log(JSON.stringify(errors, null, 2));
      process.exitCode = 1;
    }
  },
  (failure) => {
    console.error(`cannot validate: ${failure}`);
    process.exitCode = 2;
  });
