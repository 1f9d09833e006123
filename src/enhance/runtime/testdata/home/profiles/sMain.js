function main(config, profileName) {
  config["Custom-Key"] = profileName;
  config.rules.unshift("DOMAIN,profile-script.example,DIRECT");
  console.info("profile script for " + profileName);
  return config;
}
