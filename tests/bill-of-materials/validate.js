// Validates a CycloneDX 1.5 JSON bill of materials against the schemas that
// the CycloneDX library bundles; prints "valid", or the errors and exits 1.
//     node validate.js FILE
'use strict';
const fs = require('fs');
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library');

const data = fs.readFileSync(process.argv[2], 'utf8');
new Validation.JsonStrictValidator(Spec.Version.v1dot5).validate(data).then(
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
